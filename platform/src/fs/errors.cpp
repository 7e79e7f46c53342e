#include "fs/errors.h"

#include "ce/kernel.h"
#include "core/handles.h"

#include <cerrno>

namespace ce_internal {

// ERROR_MR_MID_NOT_FOUND: no text for the message number.
constexpr DWORD kMessageNotFound = 317;

// Many errno values share one code, so the translation can't be reversed. An unlisted value
// becomes ERROR_GEN_FAILURE, never success; only 0 gives ERROR_SUCCESS.
DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    // A file standing where a folder is needed, or a loop of symbolic links, means the path could
    // not be walked, which is kept apart from a missing entry. ENOENT doesn't say which part was
    // missing, so a missing parent folder also gives ERROR_FILE_NOT_FOUND here.
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EXDEV:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    // This gives ERROR_ALREADY_EXISTS, not ERROR_FILE_EXISTS; a caller that must report the latter
    // has to set it itself.
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EFAULT:
    case E2BIG:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    // EWOULDBLOCK has the same value as EAGAIN on Linux, as ENOTSUP has the same as EOPNOTSUPP
    // below, so adding either as a case of its own would not compile.
    case EAGAIN:
        return ERROR_BUSY;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EIO:
        return ERROR_IO_DEVICE;
    case ENXIO:
    case ENODEV:
        return ERROR_DEV_NOT_EXIST;
    case EPIPE:
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case ENOTTY:
    case ESPIPE:
        return ERROR_INVALID_FUNCTION;
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case ENOSYS:
        return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EDEADLK:
    case ENOLCK:
        return ERROR_LOCK_VIOLATION;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ECANCELED:
    case EINTR:
        return ERROR_CANCELLED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Takes the errno value as an argument, so a caller can save it before cleanup calls overwrite
// errno. The code is returned as well as recorded, and an err of 0 records ERROR_SUCCESS.
DWORD SetLastErrorFromErrno(int err) {
    DWORD code = ErrorFromErrno(err);
    SetLastErrorValue(code);
    return code;
}

// The texts are string literals: they stay valid for the whole run and must not be freed or
// changed. Each ends in a carriage return and line feed, which FormatMessageW copies along. A code
// without a text gives null, so callers must check.
const char16_t* ErrorMessageText(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return u"The operation completed.\r\n";
    case ERROR_INVALID_FUNCTION:
        return u"The function is not valid for this object.\r\n";
    case ERROR_FILE_NOT_FOUND:
        return u"The file was not found.\r\n";
    case ERROR_PATH_NOT_FOUND:
        return u"The path was not found.\r\n";
    case ERROR_TOO_MANY_OPEN_FILES:
        return u"Too many files are open.\r\n";
    case ERROR_ACCESS_DENIED:
        return u"Access is denied.\r\n";
    case ERROR_INVALID_HANDLE:
        return u"The handle is not valid.\r\n";
    case ERROR_NOT_ENOUGH_MEMORY:
        return u"Not enough memory to complete the operation.\r\n";
    case ERROR_INVALID_ACCESS:
        return u"The access code is not valid (the device is in use).\r\n";
    case ERROR_INVALID_DATA:
        return u"The data is not valid.\r\n";
    case ERROR_OUTOFMEMORY:
        return u"Out of memory.\r\n";
    case ERROR_NO_MORE_FILES:
        return u"There are no more files.\r\n";
    case ERROR_WRITE_PROTECT:
        return u"The medium is write protected.\r\n";
    case ERROR_NOT_READY:
        return u"The device is not ready.\r\n";
    case ERROR_WRITE_FAULT:
        return u"The device could not be written.\r\n";
    case ERROR_READ_FAULT:
        return u"The device could not be read.\r\n";
    case ERROR_GEN_FAILURE:
        return u"A device attached to the system is not working.\r\n";
    case ERROR_SHARING_VIOLATION:
        return u"The file is in use by another handle.\r\n";
    case ERROR_LOCK_VIOLATION:
        return u"A part of the file is locked.\r\n";
    case ERROR_HANDLE_EOF:
        return u"The end of the file was reached.\r\n";
    case ERROR_NOT_SUPPORTED:
        return u"The request is not supported.\r\n";
    case ERROR_DEV_NOT_EXIST:
        return u"The device does not exist.\r\n";
    case ERROR_FILE_EXISTS:
        return u"The file exists.\r\n";
    case ERROR_INVALID_PARAMETER:
        return u"A parameter is not valid.\r\n";
    case ERROR_BROKEN_PIPE:
        return u"The other end of the connection has closed.\r\n";
    case ERROR_DISK_FULL:
        return u"There is not enough space on the disk.\r\n";
    case ERROR_CALL_NOT_IMPLEMENTED:
        return u"This function is not available on this system.\r\n";
    case ERROR_INSUFFICIENT_BUFFER:
        return u"The buffer is too small.\r\n";
    case ERROR_INVALID_NAME:
        return u"The file name or path is not valid.\r\n";
    case ERROR_NEGATIVE_SEEK:
        return u"The file pointer cannot be set before the start of the file.\r\n";
    case ERROR_DIR_NOT_EMPTY:
        return u"The folder is not empty.\r\n";
    case ERROR_BUSY:
        return u"The resource is busy.\r\n";
    case ERROR_ALREADY_EXISTS:
        return u"The file or folder already exists.\r\n";
    case ERROR_BAD_EXE_FORMAT:
        return u"The file is not a program for this system.\r\n";
    case ERROR_FILENAME_EXCED_RANGE:
        return u"The file name or path is too long.\r\n";
    case WAIT_TIMEOUT:
        return u"The wait timed out.\r\n";
    case ERROR_DIRECTORY:
        return u"The name is not a folder.\r\n";
    case ERROR_NOT_OWNER:
        return u"The mutex is not owned by the caller.\r\n";
    case kMessageNotFound:
        return u"There is no text for this message number.\r\n";
    case ERROR_IO_DEVICE:
        return u"The device reported an input/output error.\r\n";
    case ERROR_CANCELLED:
        return u"The operation was cancelled.\r\n";
    case ERROR_TIMEOUT:
        return u"The operation timed out.\r\n";
    case ERROR_RESOURCE_DATA_NOT_FOUND:
        return u"The resource data was not found in the file.\r\n";
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
        return u"The resource type was not found in the file.\r\n";
    default:
        return nullptr;
    }
}

} // namespace ce_internal

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments) {
    (void)source;     // only the system's own messages are served
    (void)languageId; // the texts are English whatever language is asked for
    (void)arguments;  // the texts hold no inserts
    // FORMAT_MESSAGE_IGNORE_INSERTS is accepted but not required. Any other bit is refused,
    // including FORMAT_MESSAGE_ALLOCATE_BUFFER, under which buffer would be the address of a
    // pointer and not room for text.
    constexpr DWORD kSupported = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kSupported) != 0 ||
        buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char16_t* text = ce_internal::ErrorMessageText(messageId);
    if (text == nullptr) {
        // This code has a text of its own, so a caller that formats the last error after this
        // failure still gets a message.
        SetLastError(ce_internal::kMessageNotFound);
        return 0;
    }
    DWORD length = 0;
    while (text[length] != 0) {
        ++length;
    }
    // The size counts char16_t units, not bytes, and must leave room for the terminating zero.
    // "The file exists." with its line end is 18 units, so a size of 19 succeeds and 18 fails with
    // the buffer untouched.
    if (length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The bound is inclusive so that the terminating zero is copied too.
    for (DWORD i = 0; i <= length; ++i) {
        buffer[i] = text[i];
    }
    // The count leaves out the terminating zero. Every text is non-empty, so 0 always means
    // failure; the last error is left as it was on success.
    return length;
}
