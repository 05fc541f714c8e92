/*
 * Holds a logind inhibitor against sleep while sleep is not allowed, and passes on logind's
 * notices of suspend and resume. A worker thread with its own GLib context does the bus work:
 * SetSleepAllowed records the wish under the mutex and queues Reconcile, which takes or closes the
 * inhibitor's descriptor to match. PrepareForSleep signals arrive on the worker and reach the
 * handler through postToMain. The destructor withdraws the wish, queues the loop's quit and joins
 * the thread before it frees the loop and the context.
 */
#include "platform/SleepInhibitor.h"

#include "platform/Descriptors.h"
#include "platform/Trace.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Platform
{
namespace
{
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 5000;
// What the worker may open: its context's wake-up, the D-Bus connection's socket, its worker's
// wake-up, the inhibitor descriptor, and some room. GLib ends the process when it cannot make
// a wake-up, so the room is looked for before GLib is asked.
constexpr int kDescriptorsNeeded = 8;

// Owns a GError and frees it; the message is what goes to the trace.
struct ErrorHolder
{
    // GLib wants this null when its address is passed. One holder can serve several calls in a row
    // because each failure returns before the next call.
    GError* error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    const char* Text() const { return error ? error->message : "unknown error"; }
};
}

// Shared ownership is there for the weak_ptr in OnPrepareForSleep: a notice that runs after the
// SleepInhibitor is destroyed finds the worker gone and does nothing.
struct SleepInhibitor::Worker : std::enable_shared_from_this<SleepInhibitor::Worker>
{
    // These four are set before the thread starts and not changed afterwards, so the worker reads
    // them without the mutex.
    PostToMain postToMain;
    std::string who;
    std::string why;
    std::string address;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Shared between the caller's thread and the worker.
    mutable std::mutex mutex;
    // wantHeld is the caller's wish, held the worker's report of what it has; they differ while
    // Inhibit is under way or after it failed.
    bool wantHeld = false;
    bool held = false;
    bool listening = false;
    SleepHandler handler;

    // Worker thread only.
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    // -1 while nothing is held. logind blocks sleep for as long as this descriptor stays open.
    int fd = -1;

    void Run()
    {
        // GLib delivers signal callbacks to the context that is the thread's default when
        // subscribing, so this has to come before Connect.
        g_main_context_push_thread_default(context);
        Connect();
        Reconcile();
        // Runs even when Connect failed, so that the thread ends through OnQuit in either case.
        g_main_loop_run(loop);

        // The destructor clears wantHeld without queuing a Reconcile, so an inhibitor still held
        // at quit is released here.
        Drop();
        if (connection)
        {
            if (subscription != 0)
                g_dbus_connection_signal_unsubscribe(connection, subscription);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            connection = nullptr;
        }
        // Let the connection's last sources (closed notices) run down.
        while (g_main_context_iteration(context, FALSE))
        {
        }
        g_main_context_pop_thread_default(context);
    }

    // Each failure is traced and leaves listening false. When only GetId fails the connection is
    // kept, and Take still tries Inhibit on it.
    void Connect()
    {
        ErrorHolder error;
        std::string busAddress = address;
        if (busAddress.empty())
        {
            gchar* systemAddress = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr,
                                                                   &error.error);
            if (systemAddress == nullptr)
            {
                Trace("SleepInhibitor: no system bus address: %s", error.Text());
                return;
            }
            busAddress = systemAddress;
            g_free(systemAddress);
        }

        // A private connection, so that a vanishing bus never takes the program with it
        // (the shared system-bus connection exits the process when it closes).
        connection = g_dbus_connection_new_for_address_sync(
            busAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error.error);
        if (connection == nullptr)
        {
            Trace("SleepInhibitor: no system bus at %s: %s; the system may sleep during an "
                  "update",
                  busAddress.c_str(), error.Text());
            return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);

        // The bare this is enough, as the destructor joins the worker thread before it lets go of
        // the Worker.
        subscription = g_dbus_connection_signal_subscribe(
            connection, kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Worker::OnPrepareForSleep, this, nullptr);

        // The subscription's match rule reaches the bus before this call does, so once the
        // reply is in, no signal can slip past.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            nullptr, &error.error);
        if (reply == nullptr)
        {
            Trace("SleepInhibitor: the system bus does not answer: %s", error.Text());
            return;
        }
        g_variant_unref(reply);
        std::lock_guard lock(mutex);
        listening = true;
    }

    static gboolean OnReconcile(gpointer data)
    {
        static_cast<Worker*>(data)->Reconcile();
        return G_SOURCE_REMOVE;
    }

    // Quitting from inside the loop cannot be missed: g_main_loop_quit called from another thread
    // before g_main_loop_run had begun would have no effect, while a queued source waits for the
    // first turn.
    static gboolean OnQuit(gpointer data)
    {
        g_main_loop_quit(static_cast<Worker*>(data)->loop);
        return G_SOURCE_REMOVE;
    }

    // Runs fn on the worker thread, after everything queued before it.
    void Queue(GSourceFunc fn)
    {
        GSource* source = g_idle_source_new();
        // An idle source starts at a lower priority, where other ready sources could hold the
        // request back.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, fn, this, nullptr);
        g_source_attach(source, context);
        // The context has its own reference from the attach, and drops it once the callback
        // returns G_SOURCE_REMOVE.
        g_source_unref(source);
    }

    bool WantHeld() const
    {
        // Locked just for the copy: no bus call runs under the mutex, so callers of
        // SetSleepAllowed and IsHeld do not wait for the bus.
        std::lock_guard lock(mutex);
        return wantHeld;
    }

    void SetHeld(bool value)
    {
        std::lock_guard lock(mutex);
        held = value;
    }

    // Brings the held inhibitor in line with what was last asked for; a request that
    // changes while the bus call runs is honoured on the next turn of the loop.
    void Reconcile()
    {
        for (;;)
        {
            const bool want = WantHeld();
            // For example, with want true and fd -1, Take sets fd to 9, say, and the second turn
            // returns here; had the wish become false meanwhile, that turn would call Drop.
            if (want == (fd >= 0))
                return;
            if (want)
            {
                // Looping on after a failure would hammer a bus that refuses; the next
                // SetSleepAllowed queues another try.
                if (!Take())
                    return;
            }
            else
            {
                Drop();
            }
        }
    }

    // Needs fd to be -1, as Reconcile makes sure, since a descriptor already there would be
    // overwritten and stay open.
    bool Take()
    {
        if (connection == nullptr)
        {
            Trace("SleepInhibitor: no system bus; sleep is not inhibited");
            return false;
        }
        ErrorHolder error;
        GUnixFDList* fds = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            connection, kLogindName, kLogindPath, kLogindManager, "Inhibit",
            g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds,
            nullptr, &error.error);
        if (reply == nullptr)
        {
            Trace("SleepInhibitor: Inhibit: %s; sleep is not inhibited", error.Text());
            return false;
        }
        gint32 index = -1;
        // The "h" in the reply is an index into fds, not a descriptor: 0 means the first one in
        // the list.
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);

        int descriptor = -1;
        if (fds != nullptr)
        {
            descriptor = g_unix_fd_list_get(fds, index, &error.error);  // a duplicate
            g_object_unref(fds);                                        // closes the original
        }
        if (descriptor < 0)
        {
            Trace("SleepInhibitor: Inhibit returned no file descriptor: %s", error.Text());
            return false;
        }
        fd = descriptor;
        SetHeld(true);
        Trace("SleepInhibitor: sleep inhibited");
        return true;
    }

    void Drop()
    {
        if (fd < 0)
            return;
        // Closing the descriptor is itself the release; no bus call is needed, so it works after
        // the connection is lost too.
        close(fd);
        fd = -1;
        SetHeld(false);
        Trace("SleepInhibitor: sleep allowed again");
    }

    static void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data)
    {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        {
            Trace("SleepInhibitor: PrepareForSleep with arguments %s ignored",
                  g_variant_get_type_string(parameters));
            return;
        }
        // "b" writes a gboolean, which is an int; a bool would be too small to receive it.
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        const bool suspending = start != FALSE;
        Trace("SleepInhibitor: PrepareForSleep(%s)", suspending ? "true" : "false");

        Worker* self = static_cast<Worker*>(data);
        std::weak_ptr<Worker> weak = self->weak_from_this();
        self->postToMain([weak, suspending] {
            const std::shared_ptr<Worker> worker = weak.lock();
            if (!worker)
                return;
            SleepHandler onSleep;
            {
                std::lock_guard lock(worker->mutex);
                // Copied so that the handler runs without the mutex and may itself call
                // SetSleepAllowed or IsHeld, which lock it.
                onSleep = worker->handler;
            }
            if (onSleep)
                onSleep(suspending);
        });
    }
};

SleepInhibitor::SleepInhibitor(PostToMain postToMain, std::string who, std::string why,
                               std::string busAddress)
    : m_worker(std::make_shared<Worker>())
{
    Worker& worker = *m_worker;
    worker.postToMain = std::move(postToMain);
    worker.who = std::move(who);
    worker.why = std::move(why);
    worker.address = std::move(busAddress);
    if (const int error = MissingDescriptors(kDescriptorsNeeded))
    {
        m_problem = error == EMFILE || error == ENFILE
                        ? "the limit on open files is reached (" + std::string(std::strerror(error)) + ")"
                        : std::strerror(error);
        Trace("SleepInhibitor: not started: %s", m_problem.c_str());
        // The object stays usable without a thread: SetSleepAllowed then only records the wish,
        // and IsHeld stays false.
        return;
    }
    worker.context = g_main_context_new();
    worker.loop = g_main_loop_new(worker.context, FALSE);
    try
    {
        worker.thread = std::thread([&worker] { worker.Run(); });
    }
    catch (const std::system_error& e)
    {
        m_problem = std::string("no thread could be started (") + e.code().message() + ")";
        Trace("SleepInhibitor: not started: %s", m_problem.c_str());
    }
}

SleepInhibitor::~SleepInhibitor()
{
    Worker& worker = *m_worker;
    {
        std::lock_guard lock(worker.mutex);
        worker.wantHeld = false;
        // A notice already posted that still gets hold of the worker finds no handler to call.
        worker.handler = nullptr;
    }
    if (worker.thread.joinable())
    {
        worker.Queue(&Worker::OnQuit);
        // Can take as long as a bus call already in progress, since OnQuit has to wait its turn.
        worker.thread.join();
    }
    if (worker.loop)
        g_main_loop_unref(worker.loop);
    if (worker.context)
        g_main_context_unref(worker.context);
}

void SleepInhibitor::SetSleepAllowed(bool allowed)
{
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->wantHeld = !allowed;
    }
    // The change is made later on the worker, so IsHeld may still give the old state when this
    // returns.
    if (m_worker->thread.joinable())
        m_worker->Queue(&Worker::OnReconcile);
}

bool SleepInhibitor::IsHeld() const
{
    std::lock_guard lock(m_worker->mutex);
    return m_worker->held;
}

// Turns true once the bus has answered GetId on the worker, so it can still be false just after
// construction.
bool SleepInhibitor::IsListening() const
{
    std::lock_guard lock(m_worker->mutex);
    return m_worker->listening;
}

// Also applies to notices posted but not yet run, because they look the handler up when they run;
// an empty one drops them.
void SleepInhibitor::SetSleepHandler(SleepHandler handler)
{
    std::lock_guard lock(m_worker->mutex);
    m_worker->handler = std::move(handler);
}
}
