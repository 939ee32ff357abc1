#!/usr/bin/env bash
# setup.sh: installs what building and testing Kestrova needs on Debian 12, and only what is
# missing, so it is cheap to run before every build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev
  libexpat1-dev zlib1g-dev libzip-dev
  python3-openpyxl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  chromium
  snakemake
)
# The Windows stage (scripts/test-windows.sh): the cross compiler, zlib for it, Wine to run the
# tests, and what `apt-get source` needs to fetch and unpack the other libraries' sources.
windows_packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  wine wine64 dpkg-dev xz-utils
)
if [ "${KESTROVA_SETUP_WINDOWS:-1}" = 1 ]; then packages+=("${windows_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from Debian or from another packager: ask for the commands.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# apt-get source needs deb-src entries. Derive them from this machine's own Debian entries (the
# same URIs, suites and components), in either format Debian 12 uses: deb822 .sources files or
# one-line sources.list entries. Only entries whose suite is this release's (bookworm,
# bookworm-updates, ...) are copied, so third-party repositories without sources are left alone.
enable_deb_src() {
  local codename out=/etc/apt/sources.list.d/kestrova-deb-src.sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then return 0; fi
  local text
  text=$(
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$out" ] && cat "$f" && echo
      done
    } | awk -v codename="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && suites != "" && uris != "") {
          n = split(suites, s, " "); keep = ""
          for (i = 1; i <= n; i++)
            if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep " " s[i]
          if (keep != "" && enabled !~ /^[[:space:]]*no/) {
            print "Types: deb-src"; print "URIs:" uris; print "Suites:" keep
            print "Components:" comps
            if (signed != "") print "Signed-By:" signed
            print ""
          }
        }
        types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      # A continuation line (an inline key under Signed-By) belongs to the field before it.
      /^[[:space:]]/ { if (last == "signed") signed = signed "\n" $0; next }
      { last = "" }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0; next }
      /^URIs:/ { sub(/^URIs:/, ""); uris = $0; next }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0; next }
      /^Components:/ { sub(/^Components:/, ""); comps = $0; next }
      /^Signed-By:/ { sub(/^Signed-By:/, ""); signed = $0; last = "signed"; next }
      /^Enabled:/ { sub(/^Enabled:/, ""); enabled = $0; next }
      END { flush() }'
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v codename="$codename" '
        $1 == "deb" {
          i = 2
          if ($2 ~ /^\[/) { opts = ""; while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ }; i++ }
          else opts = ""
          suite = $(i + 1)
          if (suite == codename || index(suite, codename "-") == 1) {
            line = "deb-src" opts
            for (j = i; j <= NF; j++) line = line " " $j
            print line
          }
        }' "$f"
    done
  )
  [ -n "$text" ] || { echo "setup: no Debian apt source found to derive deb-src from" >&2; return 1; }
  # One-line entries and deb822 stanzas go to files of their own kinds.
  local stanzas lines
  stanzas=$(printf '%s\n' "$text" | grep -v '^deb-src' || true)
  lines=$(printf '%s\n' "$text" | grep '^deb-src' || true)
  echo "setup: enabling Debian source packages"
  if [ -n "$stanzas" ]; then printf '%s\n' "$stanzas" | $sudo tee "$out" >/dev/null; fi
  if [ -n "$lines" ]; then
    printf '%s\n' "$lines" | $sudo tee /etc/apt/sources.list.d/kestrova-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
}
if [ "${KESTROVA_SETUP_WINDOWS:-1}" = 1 ]; then enable_deb_src; fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The chart page embeds plotly.js from the npm package pinned in package-lock.json.
if [ -f package-lock.json ]; then
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "setup: installing npm packages"
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
