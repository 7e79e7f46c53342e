// The instrument's own firmware driver "GIO1:": start-up and status words, the restart
// command, the relaunch registration and the installer request.
#include "driver.h"
#include "instrument/link/cepath.h"
#include "instrument/link/driver_abi.h"
#include "wire/byte_order.h"
#include "wire/error_codes.h"
#include "wire/gio.h"

namespace instrument {
namespace {

// Does no bounds check: callers must make sure that bytes holds at least offset + 4 bytes.
std::uint32_t Word(const std::string& bytes, std::size_t offset) {
    return wire::LoadLe32(bytes.data() + offset);
}

std::string WordBytes(std::uint32_t w) {
    std::string bytes;
    wire::AppendLe32(bytes, w);
    return bytes;
}

IoResult Done() {
    IoResult r;
    r.ok = true;
    return r;
}

IoResult Fail(std::uint32_t error) {
    IoResult r;
    r.error = error;
    return r;
}

// Keeps the access rights given at open and checks them at each request, so a handle with too few
// rights opens normally and is refused only when it is used.
class Gio1Context : public DeviceContext {
  public:
    Gio1Context(const Config& config, JournalWriter& journal, FirmwareControl& control,
                std::uint32_t access)
        : config_(config), journal_(journal), control_(control), access_(access) {}

    bool AnswersAtOnce() const override { return true; }

    IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                       bool hasOut, const std::string&) override {
        switch (code) {
        case IOCTL_GIO_STARTUP_STATUS:
            return ReadWord(config_.gioStartupStatus, outSize, hasOut);
        case IOCTL_GIO_STATUS:
            return ReadWord(config_.gioStatus, outSize, hasOut);
        case IOCTL_GIO_COMMAND:
            if ((access_ & kDriverAccessWrite) == 0) {
                return Fail(ERROR_ACCESS_DENIED);
            }
            // The length tells the two forms of the command apart. Exactly four bytes are a bare
            // restart word; any other length, zero included, goes to Relaunch, which refuses what
            // it cannot parse.
            if (in.size() == 4) {
                std::uint32_t value = Word(in, 0);
                if (value != kGioRestart && value != kGioServiceRestart) {
                    return Fail(ERROR_INVALID_PARAMETER);
                }
                control_.RequestRestart(value);
                return Done();
            }
            return Relaunch(in, hasOut);
        case IOCTL_GIO_REQUEST: {
            if ((access_ & kDriverAccessWrite) == 0) {
                return Fail(ERROR_ACCESS_DENIED);
            }
            // The real length and the length stated in the first word must both match. The real
            // one is compared first, so Word does not read past the end of a short request.
            if (in.size() != kGioInstallerRequestSize || Word(in, 0) != kGioInstallerRequestSize) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            // The request has no effect here beyond this journal entry.
            journal_.Write({{"kind", "installer_request"}, {"command", Word(in, 4)}});
            return Done();
        }
        default:
            return Fail(ERROR_NOT_SUPPORTED);
        }
    }

  private:
    IoResult ReadWord(std::uint32_t word, std::uint32_t outSize, bool hasOut) {
        // Rights are checked before the buffer, so a handle without read access gets
        // ERROR_ACCESS_DENIED even when its buffer is also too small.
        if ((access_ & kDriverAccessRead) == 0) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        // A buffer of 3 bytes is refused; one of 8 is accepted and gets 4 bytes. returned stays
        // unset, so the count reported is the size of out.
        if (!hasOut || outSize < 4) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        IoResult r = Done();
        r.out = WordBytes(word);
        return r;
    }

    // Relaunch request: command word, path and command-line character counts (terminators
    // included), two zero bytes, then both wide texts. The answer is the request size in the
    // caller's result word.
    IoResult Relaunch(const std::string& in, bool hasOut) {
        std::u16string path;
        std::u16string line;
        RelaunchRegistration registration;
        // The order matters: the size check guards Word, and the parser must fill path and line
        // before they are converted. A failure at any step returns before anything is registered.
        if (in.size() < 4 || Word(in, 0) != kGioRelaunchCommand ||
            !ParseRelaunchRequest(in.data(), in.size(), path, line) ||
            !Utf16ToUtf8(path, registration.path) || !Utf16ToUtf8(line, registration.commandLine)) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        control_.RegisterRelaunch(std::move(registration));
        IoResult r = Done();
        // Without an output pointer the registration still counts; only the size report is left
        // out.
        if (hasOut) {
            r.resultWord = static_cast<std::uint32_t>(in.size());
        }
        return r;
    }

    // The driver and its handles hold references, not copies, so the configuration, journal and
    // control must outlive every open handle.
    const Config& config_;
    JournalWriter& journal_;
    FirmwareControl& control_;
    std::uint32_t access_;
};

class Gio1Driver : public Driver {
  public:
    Gio1Driver(const Config& config, JournalWriter& journal, FirmwareControl& control)
        : config_(config), journal_(journal), control_(control) {}
    std::unique_ptr<DeviceContext> Open(std::uint32_t access, int, std::uint32_t*) override {
        return std::make_unique<Gio1Context>(config_, journal_, control_, access);
    }
    bool OpensAlways() const override { return true; }

  private:
    const Config& config_;
    JournalWriter& journal_;
    FirmwareControl& control_;
};

} // namespace

std::unique_ptr<Driver> MakeGio1Driver(const Config& config, JournalWriter& journal,
                                       FirmwareControl& control) {
    return std::make_unique<Gio1Driver>(config, journal, control);
}

} // namespace instrument
