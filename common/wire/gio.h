// Requests to the instrument's firmware drivers: "GIO1:", its own driver (control codes, the
// words it answers, the installer and relaunch requests), and "GIO2:", the firmware writer
// that a package loads (image and progress requests). Pure layout code with no platform
// dependency, so that the driver side uses it as well. All words are unsigned 32-bit
// little-endian.
#pragma once

#include "wire/byte_order.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Control codes ----
// Read, no input, 4-byte output: the start-up status word.
inline constexpr std::uint32_t IOCTL_GIO_STARTUP_STATUS = 0xFFFFFE64u;
// Read, no input, 4-byte output: the driver's status word.
inline constexpr std::uint32_t IOCTL_GIO_STATUS = 0xFFFFFE08u;
// Write: a 4-byte restart value, or a relaunch request with a 4-byte result word.
inline constexpr std::uint32_t IOCTL_GIO_COMMAND = 0xFFFFFE88u;
// Write: the 16-byte installer request.
inline constexpr std::uint32_t IOCTL_GIO_REQUEST = 0xFFFFFE84u;

// ---- Words ----
// Start-up status word: the operator's confirmation is skipped.
inline constexpr std::uint32_t kGioStartupSkipConfirm = 0x80u;
// Status word: bits 8 and 9 holding 2 mean that no relaunch needs to be registered.
inline constexpr std::uint32_t kGioStatusRelaunchMask = 0x300u;
inline constexpr std::uint32_t kGioStatusNoRelaunch = 0x200u;
// Values of IOCTL_GIO_COMMAND that restart the instrument.
inline constexpr std::uint32_t kGioRestart = 1;
inline constexpr std::uint32_t kGioServiceRestart = 2;

// ---- Device names ----
inline constexpr char16_t kGioDeviceName[] = u"GIO1:";
inline constexpr char16_t kFirmwareWriterDeviceName[] = u"GIO2:";

// ---- Installer request (IOCTL_GIO_REQUEST) ----
inline constexpr std::uint32_t kGioInstallerRequestSize = 16;
inline constexpr std::uint32_t kGioInstallerPrepare = 16;

static_assert(std::endian::native == std::endian::little,
              "driver records are laid out little-endian");

struct GioInstallerRequest {
    std::uint32_t size = kGioInstallerRequestSize;
    std::uint32_t command = kGioInstallerPrepare;
    std::uint32_t reserved[2] = {0, 0};
};
static_assert(sizeof(GioInstallerRequest) == kGioInstallerRequestSize);

// ---- Relaunch request (IOCTL_GIO_COMMAND) ----
// Offset 0: command word; 4: path characters; 5: command-line characters (both counting
// their terminator); 6: two zero bytes; 8: the path, then the command line, wide texts with
// terminators. Both texts with their terminators share a 128-character area.
inline constexpr std::uint32_t kGioRelaunchCommand = 0x00100004u;
inline constexpr std::size_t kRelaunchTextChars = 128;
inline constexpr std::size_t kRelaunchHeaderBytes = 8;
inline constexpr std::size_t kRelaunchRequestMaxBytes =
    kRelaunchHeaderBytes + 2 * kRelaunchTextChars;

struct RelaunchRequest {
    std::uint8_t bytes[kRelaunchRequestMaxBytes] = {};
    // Bytes to send: 2 * (path characters + command-line characters + 4).
    std::uint32_t size = 0;
};

// Builds the request for the program path and its command line. False, with out.size 0,
// when both texts with their terminators exceed the text area or a text holds a zero
// character.
inline bool BuildRelaunchRequest(std::u16string_view path, std::u16string_view commandLine,
                                 RelaunchRequest& out) {
    out = RelaunchRequest{};
    if (path.find(u'\0') != std::u16string_view::npos ||
        commandLine.find(u'\0') != std::u16string_view::npos) {
        return false;
    }
    std::size_t pathChars = path.size() + 1;
    std::size_t lineChars = commandLine.size() + 1;
    if (pathChars + lineChars > kRelaunchTextChars) {
        return false;
    }
    wire::StoreLe32(out.bytes, kGioRelaunchCommand);
    out.bytes[4] = static_cast<std::uint8_t>(pathChars);
    out.bytes[5] = static_cast<std::uint8_t>(lineChars);
    std::uint8_t* at = wire::StoreWideText(out.bytes + kRelaunchHeaderBytes, path);
    wire::StoreWideText(at, commandLine);
    out.size = static_cast<std::uint32_t>(2 * (pathChars + lineChars + 4));
    return true;
}

// Reads a request of `size` bytes back into its two texts. False unless the command word
// matches, both counts are at least 1, the texts fit the text area, the size is exactly
// what the counts give, and each text ends at its counted terminator.
inline bool ParseRelaunchRequest(const void* data, std::size_t size, std::u16string& path,
                                 std::u16string& commandLine) {
    if (data == nullptr || size < kRelaunchHeaderBytes) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (wire::LoadLe32(bytes) != kGioRelaunchCommand) {
        return false;
    }
    std::size_t pathChars = bytes[4];
    std::size_t lineChars = bytes[5];
    if (pathChars == 0 || lineChars == 0 || pathChars + lineChars > kRelaunchTextChars ||
        size != 2 * (pathChars + lineChars + 4)) {
        return false;
    }
    std::u16string parsedPath;
    std::u16string parsedLine;
    if (!wire::LoadWideText(bytes + kRelaunchHeaderBytes, pathChars, parsedPath) ||
        !wire::LoadWideText(bytes + kRelaunchHeaderBytes + 2 * pathChars, lineChars, parsedLine)) {
        return false;
    }
    path = std::move(parsedPath);
    commandLine = std::move(parsedLine);
    return true;
}

// ---- Firmware writer requests ("GIO2:", IOCTL_GIO_REQUEST) ----
// Image request, 276 bytes: size word, command word (the image kind), status word (set by a
// refusal), and the image file's path, a wide text of at most 131 characters.
inline constexpr std::uint32_t kImageRequestSize = 276;
inline constexpr std::size_t kImageRequestCommandOffset = 4;
inline constexpr std::size_t kImageRequestStatusOffset = 8;
inline constexpr std::size_t kImageRequestPathOffset = 12;
inline constexpr std::size_t kImagePathCharacters = 132; // 131 and the terminating zero
// Image kinds.
inline constexpr std::uint32_t kImageBootLoader = 1;
inline constexpr std::uint32_t kImageBitmap = 2;
inline constexpr std::uint32_t kImageOs = 4;
inline constexpr std::uint32_t kImageBackupOs = 128;
// Status words of a refused image request: the image file cannot be read; the image is empty
// or its own header gives another length than the file has; the instrument has no backup OS.
inline constexpr std::uint32_t kImageStatusUnreadable = 2;
inline constexpr std::uint32_t kImageStatusNotWhole = 3;
inline constexpr std::uint32_t kImageStatusNoBackupOs = 16;
// Progress request, 16 bytes: size word and command 8; the answer puts the percentage at
// byte 8 and the phase (1 to 3, 0 when idle) at byte 9.
inline constexpr std::uint32_t kProgressRequestSize = 16;
inline constexpr std::uint32_t kProgressCommand = 8;
inline constexpr std::size_t kProgressPercentOffset = 8;
inline constexpr std::size_t kProgressPhaseOffset = 9;
