#!/bin/sh
# Fails unless Debian's lintian finds no error and no warning in each
# package given, and none of its hardening tags (which it gives as
# information only): what a Debian packager would be told. An override
# that stays is written in the package, with its reason.
# Usage: check_lintian.sh DEB...
if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is not installed (Debian: lintian)" >&2
  exit 1
fi
status=0
for deb in "$@"; do
  # Info tags shown, so that the hardening ones can be told apart; lintian's
  # complaint about running as root is no finding. Its exit status is 0, 2
  # for an error or a warning, 1 when lintian itself failed.
  report=$(lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" 2>&1)
  result=$?
  report=$(printf '%s\n' "$report" | grep -v '^running with root privileges is not recommended!$')
  if [ $result -ne 0 ] || printf '%s\n' "$report" | grep -Eq '^I: [^ ]+ hardening-'; then
    echo "lintian: $(basename "$deb") (exit status $result):" >&2
    printf '%s\n' "$report" >&2
    status=1
  else
    echo "lintian: $(basename "$deb"): no error, no warning, no hardening tag"
  fi
done
exit $status
