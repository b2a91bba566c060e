"""python_setbit_bench: DigitalOutput.SetBit from Python beside the same C++ call.

Run by scripts/bench.sh with the virtual controller preloaded and KELTSIM_DIR naming a machine
with digital I/O: python_setbit_bench.py BUILD_DIR. The C++ figure comes from
register_path_bench --setbit on the same machine, in the same run.
"""
import os
import subprocess
import sys
import timeit

build = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(build, "python"))

# The C++ call first: a device is open in one process at a time.
child_env = dict(os.environ)
child_env.pop("LD_PRELOAD", None)  # the benchmark carries the virtual controller itself
answer = subprocess.run([os.path.join(build, "bin", "register_path_bench"), "--setbit"],
                        env=child_env, check=True, capture_output=True, text=True).stdout
cpp_ns = float(answer.split()[1])

import nuv  # noqa: E402  (from the build tree)

system = nuv.NUVSystem.CreateInstance()
output = nuv.DigitalOutput()
output.Open(0)
state = [False]


def set_bit():
    state[0] = not state[0]
    output.SetBit(0, state[0])


calls = 2000
rounds = sorted(timeit.repeat(set_bit, number=calls, repeat=7))
python_ns = rounds[len(rounds) // 2] / calls * 1e9
output.Close()
nuv.NUVSystem.DeleteInstance(system)
print("| DigitalOutput.SetBit from Python | %.4g ns | C++ SetBit: %.4g ns | %.2fx | report |"
      % (python_ns, cpp_ns, python_ns / cpp_ns))
