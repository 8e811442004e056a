#!/bin/bash
# check_exports.sh LIBRARY HEADER: the library's dynamic symbols are exactly
# the functions the header declares with CHATBRIDGE_EXPORT, nothing more.
set -eu
lib=$1
header=$2
want=$(sed -n 's/^CHATBRIDGE_EXPORT [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
got=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
if [ "$want" != "$got" ]; then
  echo "exports differ (< declared, > exported):"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "$(echo "$got" | wc -l) exports, as declared"
