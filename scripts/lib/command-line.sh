# What the scripts of scripts/ share of their command line, sourced (with the script's own
# arguments) once the script has set $usage ("usage: scripts/NAME ..."). --help (or -h),
# given alone, prints the usage and exits 0 before anything is done; beside other
# arguments it is refused like any argument the script does not take: named on standard
# error with the usage, status 2. A script that needs root says so before doing anything,
# with status 1.
script=${usage#usage: }
script=${script%% *}

# refuse WHY: a wrong argument.
refuse() {
  echo "$script: $1" >&2
  echo "$usage" >&2
  exit 2
}

for argument in "$@"; do
  case $argument in
    -h | --help)
      [ $# -eq 1 ] || refuse "$argument takes no other argument"
      echo "$usage"
      exit 0 ;;
  esac
done
unset argument

# needs_root WHAT: refuses unless root runs the script, for what only root can do.
needs_root() {
  [ "$(id -u)" -eq 0 ] && return
  echo "$script: $1 needs root: run it as root (uid $(id -u) here)" >&2
  exit 1
}

# root_or_sudo WHAT: sets $sudo to what runs a command as root ("" for root, else sudo),
# having sudo ask for its password now, before anything is done; refuses when neither
# root nor sudo can do it.
root_or_sudo() {
  sudo=""
  [ "$(id -u)" -eq 0 ] && return
  if ! command -v sudo >/dev/null; then
    echo "$script: $1 needs root: run it as root, or install sudo (uid $(id -u) here)" >&2
    exit 1
  fi
  if ! sudo -v; then
    echo "$script: $1 needs root, which sudo did not give: run it as root" >&2
    exit 1
  fi
  sudo=sudo
}

# whole_number TEXT FROM TO: whether TEXT is a whole number (digits alone) from FROM to TO.
whole_number() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  [ ${#1} -le 9 ] && [ "$((10#$1))" -ge "$2" ] && [ "$((10#$1))" -le "$3" ]
}
