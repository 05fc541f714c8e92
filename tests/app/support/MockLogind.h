// A stand-in login manager for tests: a private D-Bus daemon with python-dbusmock's logind
// template on it. The daemon's address is what the code under test takes as "system bus".
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct _GDBusConnection;

namespace TestSupport
{
struct Inhibitor
{
    std::string what, who, why, mode;
};

class MockLogind
{
public:
    // withLogind false: only the bus, nobody owns the login manager's name.
    explicit MockLogind(bool withLogind = true);
    ~MockLogind();

    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    // Empty when the bus or the mock could not be started; Error() says why.
    const std::string& Address() const { return m_address; }
    const std::string& Error() const { return m_error; }

    // The inhibitors the mock holds right now (each dropped when its descriptor closes).
    std::vector<Inhibitor> Inhibitors();
    void EmitPrepareForSleep(bool start);

private:
    bool WaitForLogind();
    void Fail(std::string message);

    pid_t m_bus = -1;
    pid_t m_logind = -1;
    std::string m_address;
    std::string m_error;
    ::_GDBusConnection* m_connection = nullptr;
};
}
