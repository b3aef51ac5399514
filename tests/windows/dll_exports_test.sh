#!/usr/bin/env bash
# The shipped DLLs as their files say, read with the cross toolchain's
# objdump: Corvane.dll exports exactly the block library's thirteen
# functions, at ordinals 1 to 10 the ten of the block-device interface in
# their order and at 11 to 13 our extensions, and neither DLL exports or
# imports a function of the test interface (CVNT_*).
#   dll_exports_test.sh OBJDUMP CORVANE.DLL NUVRA.DLL
set -uo pipefail
objdump=$1 corvane=$2 nuvra=$3
fail() { echo "FAILED: $*"; exit 1; }

# "ORDINAL NAME" for each named export of a DLL, in ordinal order.
named_exports() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF }
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && NF == 0 { names = 0 }
    names { gsub(/[][]/, " "); print $1 + base, $2 }' | sort -n
}

expected='1 CVN_OpenDev
2 CVN_SetWindowList
3 CVN_CloseDev
4 CVN_ReadCapacity
5 CVN_TestMediaReady
6 CVN_Read
7 CVN_Write
8 CVN_Format
9 CVN_SetTimeout
10 CVN_ListDevice
11 CVN_GetMediumLost
12 CVN_BeginWriteRun
13 CVN_EndWriteRun'
got=$(named_exports "$corvane")
[ "$got" = "$expected" ] || { echo "$got"; fail "Corvane.dll's named exports"; }
addresses=$("$objdump" -p "$corvane" | grep -c '+base\[')
[ "$addresses" -eq 13 ] || fail "Corvane.dll has $addresses exports, not 13"

for dll in "$corvane" "$nuvra"; do
  hooks=$("$objdump" -p "$dll" | grep -o 'CVNT_[A-Za-z]*' | sort -u)
  [ -z "$hooks" ] || fail "$(basename "$dll") names the test interface: $(echo $hooks)"
done
echo "Corvane.dll exports the thirteen CVN_ functions in their order; no DLL names a CVNT_ function"
