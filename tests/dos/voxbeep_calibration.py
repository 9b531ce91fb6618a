"""VOXBEEP.COM calibrating in DOSBox at the speed given (3000, 6000 or 12000
cycles; one test each, as each measures for some 10 s of emulated time,
which DOSBox runs in real time): its lines, a doubling search that stops at
18 ticks, and the result that the exact arithmetic gives for the readings it
printed. A bits argument that reads as 0 (no digits, or 65536) calibrates like
a missing one (at 12000). At 3000 and 6000 the simulated PC's model of that
DOSBox setting (VOXBEEP_SIM, PC_CPU=dosboxC) must print the same lines: the
same six readings and the same count."""

import os
import subprocess
import sys
import tempfile

from calibration_arithmetic import check_calibration_output
from dosbox import Failures, Session

VOXBEEP_SIM = os.environ.get("VOXBEEP_SIM")
MODELLED = (3000, 6000)


def simulated_output(cycles):
    with tempfile.TemporaryDirectory() as directory:
        voice = os.path.join(directory, "EMPTY.VOX")
        with open(voice, "wb") as f:
            f.write(b"RAW!")
        environment = dict(os.environ, PC_CPU=f"dosbox{cycles}", PC_SPEAKER="none")
        run = subprocess.run([VOXBEEP_SIM, voice], env=environment, capture_output=True, text=True)
        return run.stdout


def main():
    failures = Failures()
    cycles = int(sys.argv[1])
    for argument in ["" if cycles in MODELLED else " abc"]:
        session = Session(f"voxbeep-calibration-{cycles}")
        session.write_file("EMPTY.VOX", b"RAW!")
        session.run_program("CAL", f"voxbeep EMPTY.VOX{argument}")
        session.run(cycles=cycles)
        text = session.output("CAL")
        print(f"cycles=fixed {cycles}:\n{text}")
        result = check_calibration_output(text, failures, f"cycles {cycles}")
        failures.equal(session.status("CAL"), 0, f"cycles {cycles}: status")
        if result is not None:
            print(f"cycles=fixed {cycles}: {result} bits per sample")
        if cycles in MODELLED and VOXBEEP_SIM:
            simulated = simulated_output(cycles)
            print(f"PC_CPU=dosbox{cycles}:\n{simulated}")
            failures.equal(simulated.replace("\r\n", "\n"), text.replace("\r\n", "\n"),
                           f"cycles {cycles}: the model's calibration against DOSBox's")
        session.remove()
    failures.finish()


if __name__ == "__main__":
    main()
