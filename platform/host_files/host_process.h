// The host process made safe before anything else is opened, for the
// simulated PC's programs and the tools alike.
#pragma once

namespace hostfiles {

// Descriptors 0, 1 and 2 are the standard streams whatever happens: one the
// process was started without is opened on /dev/null, so that no file opened
// later (a disk image, the voice file, an output) takes its number and is
// read as the keyboard or written as the screen. SIGXFSZ is ignored, so that
// a write past the file size limit fails with EFBIG and is reported like any
// other failed write, instead of the signal ending the process with nothing
// said. False when a descriptor could not be opened.
bool prepareHostProcess();

// Whether standard output was closed when the process started (and is
// /dev/null now): an output meant for it would be lost unseen, so a run
// that writes its product there refuses instead.
bool standardOutputWasClosed();

// The message for that refusal.
const char* closedStandardOutputMessage();

// Whether standard input was closed when the process started (and is
// /dev/null now): data meant to come from it would read as empty.
bool standardInputWasClosed();

}  // namespace hostfiles
