#include "start_errors.h"

#include "wire/error_codes.h"

namespace instrument {

std::string CannotStartText(const std::string& cePath, std::uint32_t error) {
    const char* why = nullptr;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        why = "the file does not exist";
        break;
    case ERROR_PATH_NOT_FOUND:
        why = "its folder does not exist";
        break;
    case ERROR_ACCESS_DENIED:
        why = "access is denied (a folder, or outside the instrument's file system)";
        break;
    case ERROR_SHARING_VIOLATION:
        why = "the file is in use";
        break;
    case ERROR_INVALID_NAME:
        why = "the name is not valid";
        break;
    case ERROR_BAD_PATHNAME:
        why = "the path is not valid (a CE path such as \\Windows\\x.exe)";
        break;
    case ERROR_BAD_EXE_FORMAT:
        why = "the file is not a program";
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        why = "the path is too long";
        break;
    case ERROR_INVALID_IMAGE_HASH:
        why = "its package is not signed with a key of the instrument, or altered (the journal's "
              "start_refused says why)";
        break;
    case ERROR_GEN_FAILURE:
        why = "the instrument could not start it";
        break;
    default:
        break;
    }
    std::string text = "cannot start '" + cePath + "'";
    if (why != nullptr) {
        text += ": ";
        text += why;
    }
    return text + " (error " + std::to_string(error) + ")";
}

} // namespace instrument
