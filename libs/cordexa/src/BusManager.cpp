/*
 * Keeps one shared count of users of the USB library and runs the thread that pumps its events.
 * RefLibUSB and DerefLibUSB start and stop the backend on the first and last reference, under
 * gLibraryLock. Instance creates the manager and its thread, which sleeps until Initialize obtains
 * a reference, then loops in HandleEvents until Unload stops it. The manager's own state is
 * guarded by the static m_mutex, which may be held while gLibraryLock is taken, so the reverse
 * order must not be introduced.
 */
#include "cordexa/BusManager.h"

#include "cordexa/Debug.h"
#include "Internal.h"

#include <algorithm>

namespace USB {
namespace {

std::mutex gLibraryLock;  // guards the three values below
bool gLibusbInitialized = false;
uint32_t gLibusbRefcount = 0;
std::shared_ptr<Backend> gBackend;

Backend& CurrentBackend()
{
    std::lock_guard<std::mutex> lock(gLibraryLock);
    if (!gBackend)
        gBackend = MakeLibusbBackend();
    return *gBackend;
}

}  // namespace

// Refused while references exist, since callers of GetBackend hold a plain reference that
// replacing the shared pointer could leave dangling. Null selects the libusb backend.
bool SetBackend(std::shared_ptr<Backend> backend)
{
    std::lock_guard<std::mutex> lock(gLibraryLock);
    if (gLibusbRefcount != 0 || gLibusbInitialized)
        return false;
    gBackend = backend ? std::move(backend) : MakeLibusbBackend();
    return true;
}

Backend& GetBackend()
{
    return CurrentBackend();
}

std::mutex BusManager::m_mutex;
BusManager* BusManager::m_instance = nullptr;

int BusManager::RefLibUSB()
{
    // Fetched before locking, because CurrentBackend takes gLibraryLock itself and std::mutex is
    // not recursive.
    Backend& backend = CurrentBackend();
    std::lock_guard<std::mutex> lock(gLibraryLock);
    if (!gLibusbInitialized) {
        const int result = backend.Init();
        // A failed Init leaves the count and flag untouched, so the next call tries again.
        if (result != BACKEND_SUCCESS)
            return result;
        gLibusbInitialized = true;
    }
    ++gLibusbRefcount;
    return 0;
}

void BusManager::DerefLibUSB()
{
    Backend& backend = CurrentBackend();
    std::lock_guard<std::mutex> lock(gLibraryLock);
    if (!gLibusbInitialized || gLibusbRefcount == 0)
        return;
    if (--gLibusbRefcount == 0) {
        backend.Exit();
        gLibusbInitialized = false;
    }
}

BusManager* BusManager::Instance()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_instance == nullptr) {
        // The constructor is private; the object is freed by Unload.
        m_instance = new BusManager();
        m_instance->m_thread = std::thread(&BusManager::ThreadMain, m_instance);
    }
    return m_instance;
}

BusManager::BusManager() = default;

BusManager::~BusManager() = default;

bool BusManager::Initialize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized) {
        // Repeated calls hold just one reference, and a failed attempt can be retried.
        m_initialized = RefLibUSB() == 0;
        Core::debug_print("BusManager initialization %s", m_initialized ? "successful" : "failure");
        m_wake.notify_all();
    }
    return m_initialized;
}

bool BusManager::AddDeviceManager(DeviceManager* manager)
{
    if (manager == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_managers.begin(), m_managers.end(), manager) != m_managers.end())
        return false;
    // Runs with m_mutex held, so a manager's Initialize must not call back into BusManager methods
    // that lock it.
    manager->Initialize();
    m_managers.push_back(manager);
    return true;
}

void BusManager::Unload()
{
    BusManager* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        instance = m_instance;
        if (instance == nullptr)
            return;
        instance->m_stop = true;
        instance->m_wake.notify_all();
    }
    // Wakes a thread that is inside HandleEvents, where notify_all has no effect. The join that
    // follows must happen without m_mutex, because ThreadMain locks it on its way out.
    GetBackend().InterruptEvents();
    if (instance->m_thread.joinable())
        instance->m_thread.join();
    bool initialized = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        initialized = instance->m_initialized;
        instance->m_initialized = false;
        instance->m_managers.clear();
        m_instance = nullptr;
    }
    // Comes after the join, so the backend cannot exit while the thread is still pumping events.
    if (initialized)
        DerefLibUSB();
    delete instance;
}

void BusManager::ThreadMain()
{
    cordexa::NameThread("BUS MANAGER");
    Core::debug_print("USB event loop started");
    for (;;) {
        bool initialized = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Until the library reference is taken there is nothing to pump: sleep until
            // Initialize or Unload wakes the thread.
            m_wake.wait(lock, [this] { return m_stop || m_initialized; });
            if (m_stop)
                break;
            initialized = m_initialized;
        }
        if (initialized)
            GetBackend().HandleEvents(1000);
    }
    Core::debug_print("USB event loop stopping");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_managers.clear();
}

}  // namespace USB
