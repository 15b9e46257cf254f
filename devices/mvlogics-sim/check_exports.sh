#!/bin/sh
# Checks the binary interface of the 32-bit mvlogics.dll against its .def
# file: every export is present with its undecorated name, no exported name
# carries an @N decoration, and every return of each function removes exactly
# its argument bytes (ret $N; a plain ret for none).
#
#   check_exports.sh i686-w64-mingw32-objdump mvlogics.dll mvlogics-i686.def
set -u
objdump=$1
dll=$2
def=$3

names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if [ -z "$names" ]; then
    echo "no export names found in $dll"
    exit 1
fi
status=0
if echo "$names" | grep -q '@'; then
    echo "decorated export names:"
    echo "$names" | grep '@'
    status=1
fi

listing=$("$objdump" -d --no-show-raw-insn "$dll")
for entry in $(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*=[A-Za-z_][A-Za-z0-9_]*@[0-9][0-9]*\).*/\1/p' "$def"); do
    name=${entry%%=*}
    symbol=${entry#*=}
    symbol=${symbol%@*}
    bytes=${entry##*@}
    if ! echo "$names" | grep -qx "$name"; then
        echo "missing export: $name"
        status=1
        continue
    fi
    # The function's own block, up to the next label.
    rets=$(echo "$listing" | awk -v label="<_$symbol@$bytes>:" '
        index($0, label) { inside = 1; next }
        inside && /^[0-9a-f]+ <.*>:$/ { exit }
        inside && $2 == "ret" { print $2 " " $3 }')
    if [ -z "$rets" ]; then
        echo "$name: no return found for _$symbol@$bytes"
        status=1
        continue
    fi
    if [ "$bytes" -eq 0 ]; then
        want="ret "
    else
        want=$(printf 'ret $0x%x' "$bytes")
    fi
    bad=$(echo "$rets" | grep -vx "$want")
    if [ -n "$bad" ]; then
        echo "$name: expected '$want' at every return, found:"
        echo "$bad"
        status=1
    else
        echo "$name: $(echo "$rets" | head -n 1)"
    fi
done
exit $status
