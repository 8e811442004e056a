#!/bin/bash
# check_exports.sh LIBRARY HEADER [READER]: the library's exported symbols
# are exactly the functions the header declares with CHATBRIDGE_EXPORT,
# nothing more. READER is nm for a shared object (the default) or an objdump
# that reads a DLL's export table.
set -eu
lib=$1
header=$2
reader=${3:-nm}
want=$(sed -n 's/^CHATBRIDGE_EXPORT [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
case "$lib" in
  *.dll)
    # Rows of the name table: "[ordinal] name".
    got=$("$reader" -p "$lib" |
      sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort)
    ;;
  *)
    got=$("$reader" -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
    ;;
esac
if [ "$want" != "$got" ]; then
  echo "exports differ (< declared, > exported):"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "$(echo "$got" | wc -l) exports, as declared"
