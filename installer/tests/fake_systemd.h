#pragma once
// Test peer that answers on a unix socket the way systemd's manager does on the
// bus, for the calls the service layer makes: units are loaded from a unit
// directory on reload, start and stop jobs end with a JobRemoved signal, and every
// call is recorded.
#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovax::gantrel::testing {

class FakeSystemd {
public:
    // How the next jobs of a unit end.
    enum class JobEnd {
        Done,          // "done", signalled after the reply
        DoneEarly,     // "done", signalled before the reply
        Failed,        // "failed"
        Never,         // no signal at all
    };

    // Listens on `socketPath` and serves until destroyed.
    FakeSystemd(std::string socketPath, std::string unitDirectory);
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    // The address for SystemdServiceManager.
    std::string Address() const { return "unix:path=" + socketPath_; }

    void SetJobEnd(const std::string& unit, JobEnd end);
    // Every later call of the manager method `member` fails with `code`.
    void Refuse(const std::string& member, int code);
    // Makes a unit known as if systemd had it from elsewhere, in `activeState`.
    void AddUnit(const std::string& unit, const std::string& activeState);

    // The manager calls so far: "LoadUnit kovaxd.service", "Reload", ...
    std::vector<std::string> Calls();
    void ClearCalls();

    // Callbacks of the bus vtables; not for tests.
    struct Unit {
        std::string loadState = "not-found";
        std::string activeState = "inactive";
        bool fromElsewhere = false;
    };
    std::mutex mutex_;
    std::string unitDirectory_;
    std::map<std::string, Unit> units_;
    std::map<std::string, JobEnd> jobEnds_;
    std::map<std::string, int> refused_;
    std::vector<std::string> calls_;
    uint32_t lastJob_ = 0;

private:
    void Serve();
    void ServeConnection(int fd);

    std::string socketPath_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kovax::gantrel::testing
