#!/usr/bin/env bash
# The C# binding as an installed tree gives it (`cmake --install` into PREFIX, or the package
# unpacked there), used as an integrator uses it:
# 1. the binding's tests, compiled against the installed assembly (found through its pkg-config
#    file) and run against the installed library and simulator;
# 2. a scratch application, compiled with what `pkg-config --libs qov-pos-sharp` names (as
#    `mcs -pkg:qov-pos-sharp` does), with the assembly copied
#    beside it (a CLI library outside the GAC), completes a transaction against the simulator,
#    finding the library by its SONAME on the loader's path.
# Usage: check_installed.sh PREFIX (PREFIX/bin holds qov-terminal-sim)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
prefix=$(cd "$1" && pwd)
if [ "${QOV_IN_NETNS:-}" != 1 ]; then
  exec "$root/tests/run_in_netns.sh" "$0" "$@"
fi
. "$root/tests/simulator_session.sh"

# The pkg-config file names the prefix it was installed for; --define-prefix puts in the one it
# was found under, for a package unpacked elsewhere than /usr.
export PKG_CONFIG_PATH=$prefix/share/pkgconfig PKG_CONFIG_LIBDIR=/nonexistent
pc() { pkg-config --define-prefix "$@" qov-pos-sharp; }
assembly=$(pc --variable=Libraries)
reference=-r:$assembly
library=$(find "$prefix" -name libQOV_POS_SDK_CORE.so.1 | head -n 1)
[ -f "$assembly" ] && [ -n "$library" ] || { echo "no assembly or library under $prefix" >&2; exit 1; }
echo "assembly: $assembly ($(pc --modversion)); library: $library"
# The installed simulator loads the library too, from wherever the tree was unpacked.
export LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

echo "== the binding's tests against the installed tree"
nunit=/usr/lib/cli/nunit.framework-2.6.3/nunit.framework.dll
mkdir "$work/tests"
cp "$assembly" "$work/tests/"
mcs -nologo -target:library -out:"$work/tests/Qov.Pos.Tests.dll" "$reference" -r:"$nunit" \
  -r:System.Core "$here"/{BindingTest,UsbTest,SimulatedTerminal,HostProcess,RepeatedCancel}.cs
mcs -nologo -target:exe -out:"$work/tests/Qov.Pos.TestHost.exe" "$reference" \
  "$here"/{TestHost,RepeatedCancel}.cs
QOV_POS_SDK_LIBRARY=$(dirname "$library")/libQOV_POS_SDK_CORE.so \
QOV_TERMINAL_SIM=$prefix/bin/qov-terminal-sim \
  nunit-console -nologo -noshadow -noresult "$work/tests/Qov.Pos.Tests.dll"

echo "== a scratch application on the installed assembly"
mkdir "$work/app"
cat > "$work/app/Pay.cs" <<'CS'
using System;
using System.Text;
using Qov.Pos;

static class Pay
{
    static int Main(string[] args)
    {
        using (var terminal = new IpConnection(args[0], Encoding.UTF8.GetBytes(args[1])))
        {
            try
            {
                Console.WriteLine("reply: " + terminal.Transact("{\"amount\":1250}", TimeSpan.FromSeconds(5)));
                Console.WriteLine("library: " + terminal.Library.Path);
                return 0;
            }
            catch (QovException e)
            {
                Console.WriteLine("failed: " + e.Message);
                return 1;
            }
        }
    }
}
CS
mcs -nologo -out:"$work/app/Pay.exe" "$reference" "$work/app/Pay.cs"
cp "$assembly" "$work/app/"
printf 'scratch-key' > "$work/key"
start_simulator "$prefix/bin/qov-terminal-sim" ip --key-file "$work/key" --reply approve
env -u QOV_POS_SDK_LIBRARY LD_LIBRARY_PATH="$(dirname "$library")" \
  mono "$work/app/Pay.exe" 127.0.0.1 scratch-key
