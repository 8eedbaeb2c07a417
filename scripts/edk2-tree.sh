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
