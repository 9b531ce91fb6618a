// What the settings and the files they name are read with: a file read
// whole and bounded (a fault description), a byte in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostfiles {

// A setting file larger than this is refused rather than read (a fault
// description is a few lines; a device such as /dev/zero never ends).
const size_t MaxSettingFileSize = 1 << 20;

// Reads a setting file whole: false, with a message naming it, when it cannot
// be read, is not a regular file or a pipe, or is larger than
// MaxSettingFileSize.
bool readSettingFile(const std::string& path, std::string* text, std::string* error);

// A byte in hexadecimal: one or two digits, optionally with a 0x prefix or an
// h suffix ("48", "0x48", "48h").
bool parseHexByte(const std::string& text, uint8_t* value);

// `text` fit to be shown on a terminal: control characters (a newline, an
// escape sequence's ESC) written as \n, \t, \e or \xNN, a backslash as \\.
std::string escapedText(const std::string& text);
// Whether `text` has a control character that escapedText would escape.
bool hasControlCharacter(const std::string& text);

}  // namespace hostfiles
