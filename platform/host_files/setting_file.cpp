#include "setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostfiles {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseHexByte(const std::string& text, uint8_t* value) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) digits.pop_back();
    if (digits.empty() || digits.size() > 2) return false;
    unsigned result = 0;
    for (char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        result = result * 16 + unsigned(d);
    }
    *value = uint8_t(result);
    return true;
}

bool readSettingFile(const std::string& path, std::string* text, std::string* error) {
    auto fail = [&](const std::string& why) {
        *error = "cannot read " + path + ": " + why;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat info;
    if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
        ::close(fd);
        return fail("not a regular file");
    }
    std::string result;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int why = errno;
            ::close(fd);
            return fail(std::strerror(why));
        }
        if (got == 0) break;
        result.append(block, size_t(got));
        if (result.size() > MaxSettingFileSize) {
            ::close(fd);
            return fail("larger than " + std::to_string(MaxSettingFileSize) + " bytes");
        }
    }
    ::close(fd);
    *text = result;
    return true;
}

bool hasControlCharacter(const std::string& text) {
    for (char c : text)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return true;
    return false;
}

std::string escapedText(const std::string& text) {
    std::string shown;
    for (char c : text) {
        const uint8_t byte = uint8_t(c);
        if (c == '\\') shown += "\\\\";
        else if (c == '\n') shown += "\\n";
        else if (c == '\r') shown += "\\r";
        else if (c == '\t') shown += "\\t";
        else if (byte == 0x1B) shown += "\\e";
        else if (byte < 0x20 || byte == 0x7F) {
            static const char Digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += Digits[byte >> 4];
            shown += Digits[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace hostfiles
