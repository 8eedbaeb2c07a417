# Which EDK II tree a build uses, sourced by the build scripts.  2022.11 is
# bookworm's `edk2` source (the default), 2025.02 trixie's (setup-trixie.sh).
# Sets EDK2 (the tree) and EDK2_SUFFIX, the suffix of the build folders (empty
# for 2022.11, so that its folders keep their names).
EDK2_RELEASES=(2022.11 2025.02)

edk2_select() {
  local cache=${TARN_CACHE:-$HOME/.cache/tarnundi}
  case "$1" in
    2022.11) EDK2=$cache/edk2 EDK2_SUFFIX= ;;
    2025.02) EDK2=$cache/edk2-2025.02 EDK2_SUFFIX=-2025.02 ;;
    *) echo "unknown EDK II release '$1' (one of ${EDK2_RELEASES[*]})" >&2; return 1 ;;
  esac
}

# Prepares this shell for EDK II's build in the workspace given, with the tree
# that edk2_select chose: BaseTools built (setup.sh) if they are not yet, the
# package paths (this repository, then the tree), the AArch64 cross prefix,
# and edksetup.sh, which copies the build configuration templates into
# <workspace>/Conf.
edk2_workspace() {
  local repo_root
  repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ -f "$EDK2/.tarn-basetools" ] || bash "$repo_root/scripts/setup.sh"
  export WORKSPACE=$1
  export PACKAGES_PATH=$repo_root:$EDK2
  export EDK_TOOLS_PATH=$EDK2/BaseTools
  export GCC5_AARCH64_PREFIX=aarch64-linux-gnu-
  mkdir -p "$WORKSPACE/Conf"
  # edksetup.sh parses the positional parameters: give it none.  It also
  # reads unset variables.
  set --
  set +u
  . "$EDK2/edksetup.sh" >/dev/null
  set -u
}

# edk2_build <log> <what> <build arguments...>: runs EDK II's build with
# TARN_JOBS jobs (default: every core) into <log>; on failure prints the
# errors and "<what> failed" and fails.
edk2_build() {
  local log=$1 what=$2
  shift 2
  if ! build "$@" -n "${TARN_JOBS:-$(nproc)}" >"$log" 2>&1; then
    grep -E 'error:|: error|^build.py|Error [0-9]|undefined reference' "$log" | head -n 40 >&2
    echo "$what failed (log: $log)" >&2
    return 1
  fi
}
