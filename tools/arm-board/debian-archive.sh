# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# Debian's archive as this machine's apt sources name it, and apt-get with a
# private configuration, for scripts that fetch Debian packages of another
# release or architecture without touching the machine's apt set-up
# (fetch-board-packages, scripts/install-deps). Sourced, not run:
#   debian_mirror     prints the machine's Debian mirror
#   debian_security   prints the machine's Debian security archive
#   apt_setup FOLDER ARCHITECTURES   (sources.list lines on stdin)
#                     a private apt in FOLDER: exports APT_CONFIG, sets
#                     apt_dir, reads the package lists; exits on failure
#   keyring           Debian's archive keyring, for signed-by=
#   kernel_abi VERSION
#                     the ABI in the names of the kernel packages that
#                     linux-source of VERSION comes with, or nothing

# The machine's Debian mirror and security archive, whatever releases its apt
# sources are for: the first source of binary packages, in the order apt
# reads them (the one-line form or deb822, in the files the machine's own
# apt configuration names, not a private one set up already), with the main
# component, for a suite of Debian's own (a release name, or one of its
# -updates or -backports) and, for the security archive, for a -security
# suite (or the older RELEASE/updates). The suites to read are the caller's.
sources() { # prints "URI SUITE COMPONENT..." for each suite of each source
  list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
  eval "$(env -u APT_CONFIG apt-config shell list Dir::Etc::sourcelist/f \
    parts Dir::Etc::sourceparts/d)"
  for f in "$list" "${parts%/}"/*; do
    [ -f "$f" ] || continue
    case $f in
    *.list)
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
        awk '$1 == "deb" && NF >= 4 { $1 = ""; print }'
      ;;
    *.sources)
      awk 'BEGIN { RS = ""; FS = "\n" }
           {
             types = uris = suites = components = ""; enabled = "yes"
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^#/ || index($i, ":") == 0) continue
               key = tolower(substr($i, 1, index($i, ":") - 1))
               value = substr($i, index($i, ":") + 1)
               if (key == "types") types = value
               else if (key == "uris") uris = value
               else if (key == "suites") suites = value
               else if (key == "components") components = value
               else if (key == "enabled") enabled = tolower(value)
             }
             if (types !~ /(^|[ \t])deb([ \t]|$)/ || enabled ~ /no/) next
             split(uris, u, " "); n = split(suites, s, " ")
             for (k = 1; k <= n; k++) print u[1], s[k], components
           }' "$f"
      ;;
    esac
  done
}
# The URI of the first source with main whose suite matches $1 and whose URI
# does not match $2, if given.
debian_source() {
  sources | awk -v suite="$1" -v not="${2:-}" '
    $2 ~ suite && (not == "" || $1 !~ not) {
      for (i = 3; i <= NF; i++) if ($i == "main") { print $1; exit }
    }'
}
release="(oldoldstable|oldstable|stable|testing|unstable|sid|buster|bullseye|bookworm|trixie|forky|duke)"
debian_mirror() { debian_source "^$release(-updates|-backports)?\$" security; }
debian_security() { debian_source "^($release-security|$release/updates)\$"; }

# shellcheck disable=SC2034 # for the callers
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
apt_setup() { # folder, architectures (the first the main one); sources on stdin
  mkdir -p "$1/lists/partial" "$1/cache/archives/partial" \
    "$1/sources.list.d" "$1/preferences.d" "$1/debs"
  : >"$1/status"
  cat >"$1/sources.list"
  {
    echo "APT::Architecture \"${2%% *}\";"
    printf 'APT::Architectures {'
    for a in $2; do printf ' "%s";' "$a"; done
    echo ' };'
    cat <<EOF
Dir::Etc::SourceList "$1/sources.list";
Dir::Etc::SourceParts "$1/sources.list.d";
Dir::Etc::Preferences "$1/preferences";
Dir::Etc::PreferencesParts "$1/preferences.d";
Dir::State "$1";
Dir::State::Lists "$1/lists";
Dir::State::status "$1/status";
Dir::Cache "$1/cache";
Acquire::Languages "none";
APT::Sandbox::User "root";
EOF
  } >"$1/apt.conf"
  export APT_CONFIG="$1/apt.conf"
  # shellcheck disable=SC2034 # for the callers
  apt_dir=$1
  apt-get update -q >"$1/update.log" 2>&1 || {
    cat "$1/update.log" >&2
    exit 1
  }
}

# Debian names a kernel's packages by its ABI: 6.12.N+debR for the versions
# 6.12.N-…~debRuS of a stable release's security archive and 6.12.N-…~bpoR+S
# of its backports; other forms print nothing.
kernel_abi() { # the source package's version
  case $1 in
  *-*~deb*u*) suffix=${1##*~deb} suffix=deb${suffix%%u*} ;;
  *-*~bpo*+*) suffix=${1##*~bpo} suffix=deb${suffix%%+*} ;;
  *) return 0 ;;
  esac
  case $suffix in
  deb | deb*[!0-9]*) ;;
  *) echo "${1%%-*}+$suffix" ;;
  esac
}
