# The text of a RuntimeError raised by module nuv is that of the failing call,
# also while other Python threads fail calls of their own: every call runs
# without the interpreter lock, so their failures overlap.
from test_blocking_calls import _result, _run

_OVERLAPPING_FAILURES = """
import nuv
ROUNDS = 3000
# Distinct texts through each way the module reads one: a device method, a
# close, and a call on the system class.
calls = [
    (lambda d=nuv.Led(): d.Reset(), "Led: Device object is not open"),
    (lambda d=nuv.DigitalOutput(): d.Set(1), "DigitalOutput: Device object is not open"),
    (lambda d=nuv.Rs422(): d.Reset(), "Rs422: Device object is not open"),
    (lambda d=nuv.Multiplexer(): d.Close(), "iDevice::Close(): Device object is not open"),
    (lambda: nuv.NUVSystem.DeleteInstance(None), "NUVSystem::DeleteInstance(): Invalid pointer!"),
]
start = threading.Barrier(len(calls))
raised, wrong = [0] * len(calls), []

def fail(i):
    call, text = calls[i]
    start.wait()
    for _ in range(ROUNDS):
        try:
            call()
        except RuntimeError as e:
            raised[i] += 1
            if str(e) != text and len(wrong) < 5:
                wrong.append((text, str(e)))

threads = [threading.Thread(target=fail, args=(i,)) for i in range(len(calls))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"raised": raised, "wrong": wrong, "rounds": ROUNDS}))
"""


def test_each_failure_raises_the_text_of_its_own_call():
    # The module read the process-wide text after the call, which another
    # thread's failure could replace in between.
    result = _result(_run(_OVERLAPPING_FAILURES))
    assert result["raised"] == [result["rounds"]] * 5, result
    assert result["wrong"] == [], result
