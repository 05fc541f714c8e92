/*
 * Starts a private dbus-daemon, connects to it and, if asked, runs the login manager mock as a
 * second child on the same bus. The constructor's steps depend on each other: the daemon prints
 * its address, and both the connection and the mock need that address. The first step to fail ends
 * the sequence through Fail, which leaves a message and an empty address. The other methods talk
 * to the mock over the one connection, and the destructor undoes the steps in a fixed order.
 */
#include "support/MockLogind.h"

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
namespace
{
// The Debian package of the mock is installed for the system's Python, whatever else
// comes first in PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Looks args[0] up in PATH and returns the child's pid, or -1 when it could not be started. A
// negative stdoutFd leaves the child with this process's standard output.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            int stdoutFd)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // extraEnv replaces variables of the same name.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
    {
        const std::string entry(*e);
        // The name keeps its "=", so replacing "PATH=" leaves a variable such as "PATH_EXTRA="
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
            return x.compare(0, name.size(), name) == 0;
        });
        if (!replaced)
            envStrings.push_back(entry);
    }
    for (const std::string& e : extraEnv)
        envStrings.push_back(e);
    // The pointers are taken only after the last push_back: growth of envStrings would move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so the child keeps the pipe as its standard
    // output while the original descriptors close at exec.
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void Stop(pid_t& pid)
{
    // Besides skipping a child that never started, this keeps 0 and -1 away from kill(), which
    // would signal a whole process group or every process it may.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child so no zombie is left; a wait interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}

// Reads byte by byte, so nothing after the newline is consumed. A line cut off by end of file or
// an error is dropped and gives an empty string.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1)
        {
            if (c == '\n')
                return line;
            line += c;
        }
        else if (n == 0)
            break;
        else if (errno != EINTR)
            break;
    }
    return {};
}
}

MockLogind::MockLogind(bool withLogind)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        Fail("pipe failed");
        return;
    }
    // With --nofork the pid stays that of the daemon itself, so Stop reaches the right process.
    // The address goes to descriptor 1, which Spawn ties to the pipe.
    m_bus = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                  {}, pipeFds[1]);
    // This process must give up its write end, or ReadLine would never see end of file if the
    // daemon exits without printing.
    close(pipeFds[1]);
    if (m_bus < 0)
    {
        close(pipeFds[0]);
        Fail("dbus-daemon could not be started (package dbus)");
        return;
    }
    m_address = ReadLine(pipeFds[0], std::chrono::steady_clock::now() + kStartTimeout);
    close(pipeFds[0]);
    if (m_address.empty())
    {
        Fail("dbus-daemon printed no address");
        return;
    }

    GError* error = nullptr;
    // The message bus flag makes GDBus send the Hello call, without which the bus would not route
    // any calls.
    m_connection = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr)
    {
        Fail(std::string("cannot connect to the test bus: ") + error->message);
        g_error_free(error);
        return;
    }

    if (!withLogind)
        return;
    // The mock is told to use the system bus, and the variable makes that the private one.
    m_logind = Spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + m_address}, -1);
    // The test for a failed spawn has to come first: with a pid of -1, waitpid in WaitForLogind
    // would accept any child, the bus daemon included.
    if (m_logind < 0 || !WaitForLogind())
        Fail("the logind mock did not start (package python3-dbusmock)");
}

MockLogind::~MockLogind()
{
    // The connection closes while the daemon still runs, and the mock stops before the bus it
    // uses. Each part may be absent after a failed start; Stop ignores a pid of -1.
    if (m_connection)
    {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    Stop(m_logind);
    Stop(m_bus);
}

void MockLogind::Fail(std::string message)
{
    // Keeps the first message only, but clears the address each time, so a filled address means
    // that everything asked for has started.
    if (m_error.empty())
        m_error = std::move(message);
    m_address.clear();
}

bool MockLogind::WaitForLogind()
{
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // A mock that exits early ends the wait at once instead of using up the 30 seconds. It is
        // reaped here, so the pid is reset to keep Stop from signalling a number the system may
        // have reused.
        if (waitpid(m_logind, &status, WNOHANG) == m_logind)
        {
            m_logind = -1;
            return false;
        }
        // The bus itself answers this, so it works before the mock is up. A failed call counts as
        // not owned and is tried again after 20 ms.
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", "org.freedesktop.login1"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Must be a gboolean: g_variant_get writes an int-sized value, more than a C++ bool holds.
        gboolean owned = FALSE;
        if (reply)
        {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        if (owned)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<Inhibitor> MockLogind::Inhibitors()
{
    std::vector<Inhibitor> result;
    if (m_connection == nullptr)
        return result;
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
        G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // An empty list therefore means either no inhibitors or a failed call.
    if (reply == nullptr)
        return result;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    // The "&s" strings are borrowed from the reply, so Inhibitor copies them before the reply is
    // released. uid and pid are read only because the format has to match the whole tuple.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
        result.push_back(Inhibitor{what, who, why, mode});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return result;
}

void MockLogind::EmitPrepareForSleep(bool start)
{
    if (m_connection == nullptr)
        return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_boolean(start));
    // The mock's EmitSignal takes interface, signal name, signature and an array of variants, here
    // a single boolean for "b". g_variant_new consumes the builder and the call takes the floating
    // arguments, so only the reply needs releasing.
    GVariant* reply = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &args),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply)
        g_variant_unref(reply);
}
}
