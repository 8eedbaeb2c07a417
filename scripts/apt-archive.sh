# Sourced by the setup scripts: the one way they reach Debian's archive.  The
# archive is the one the machine already uses (its own sources file), so no
# host name is written anywhere.  Fetching runs with an apt state of its own
# in a work folder, so the machine's package lists and cache stay untouched.

MACHINE_SOURCES=/etc/apt/sources.list.d/debian.sources

# apt_install_missing PKG...: installs those of the packages that are not
# installed yet; with all of them present it asks the archive nothing.
apt_install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# apt_archive DIR TYPE [SUITE] [ARCH]: sets APT_OPTS to an apt state in DIR
# over the machine's sources with their type set to TYPE (deb or deb-src),
# the machine's bookworm suites renamed to SUITE if given, and packages of
# Debian architecture ARCH if given; then reads the archive's index.
apt_archive() {
  local dir=$1 type=$2 suite=${3:-} arch=${4:-}
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  local rename=
  [ -z "$suite" ] || rename="/^Suites:/s/bookworm/$suite/g"
  sed -e "s/^Types: deb\$/Types: $type/" -e "$rename" "$MACHINE_SOURCES" > "$dir/archive.sources"
  APT_OPTS=(-o Dir::Etc::sourcelist="$dir/archive.sources" -o Dir::Etc::sourceparts=-
            -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
            -o Dir::State::status=/dev/null -o APT::Sandbox::User="$(id -un)")
  [ -z "$arch" ] || APT_OPTS+=(-o APT::Architecture="$arch" -o APT::Architectures::="$arch")
  apt-get "${APT_OPTS[@]}" update -qq
}

# apt_source PACKAGE DIR [SUITE]: fetches Debian's source package into DIR,
# unpacked with Debian's patches applied, and prints the tree's path.  The
# archive may no longer carry the .dsc of the version its index names while
# both tarballs are still there: then they are unpacked and patched by hand.
apt_source() {
  local package=$1 dir=$2 suite=${3:-}
  apt_archive "$dir" deb-src "$suite" || return 1
  if ! (cd "$dir" && apt-get "${APT_OPTS[@]}" source -qq "$package" >/dev/null 2>"$dir/source.log"); then
    ls "$dir/${package}"_*.orig.tar.* "$dir/${package}"_*.debian.tar.* >/dev/null 2>&1 \
      || { cat "$dir/source.log" >&2; return 1; }
    unpack_source_by_hand "$package" "$dir" || return 1
  fi
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
  [ -n "$tree" ] || { echo "setup: $package source not unpacked" >&2; return 1; }
  echo "$tree"
}

# Unpacks the upstream tarball and Debian's folder into it and applies
# debian/patches/series in order, as dpkg-source would.
unpack_source_by_hand() {
  local package=$1 dir=$2 orig debian tree patch options
  orig=$(ls "$dir/${package}"_*.orig.tar.*)
  debian=$(ls "$dir/${package}"_*.debian.tar.*)
  tar -xf "$orig" -C "$dir"
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
  [ -n "$tree" ] || { echo "setup: $orig holds no $package tree" >&2; return 1; }
  tar -xf "$debian" -C "$tree"
  while read -r patch options; do
    case "$patch" in ''|'#'*) continue ;; esac
    patch -d "$tree" -p1 -s ${options:-} < "$tree/debian/patches/$patch"
  done < "$tree/debian/patches/series"
}

# apt_download DEST PKG...: downloads the packages' .deb files into DEST with
# the state that apt_archive set up.
apt_download() {
  local dest=$1
  shift
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${APT_OPTS[@]}" download -qq "$@" 2>"$dest/download.log") \
    || { cat "$dest/download.log" >&2; return 1; }
  rm -f "$dest/download.log"
}
