/*
 * Finds cameras through libgphoto2, keeps sessions with them and passes their files and events to
 * a delegate. One worker thread makes the libgphoto2 calls: requests from outside become jobs in a
 * queue, and the worker takes them between scans for cameras and polls of open sessions. Scan
 * keeps the table of known cameras, OpenSession attaches a session to an entry, and PollEvents
 * turns camera events into reports. Results travel back as closures posted to the run loop, so the
 * delegate is not called on the worker. Start begins the work, and Stop drops outstanding reports
 * and joins the worker.
 */
#include "platform/gphoto/SystemCameras.h"

#include "core/foundation/DebugManager.h"
#include "platform/runloop/RunLoop.h"

#include <gphoto2/gphoto2.h>
#include <uuid/uuid.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

CSystemCameraDelegate::~CSystemCameraDelegate() = default;
CSystemCameraBrowser::~CSystemCameraBrowser() = default;

namespace {

// Counted from the end of one scan to the start of the next, so slow scans do not follow each
// other without a pause.
constexpr auto kScanInterval = std::chrono::seconds(2);
// The longest one wait for an event blocks the worker, and with it the queued jobs.
constexpr int kEventWaitMs = 100;
// Applies to each address of a host, so a name with two silent addresses can take a second.
constexpr int kProbeTimeoutMs = 500;
constexpr int kDefaultPtpIpPort = 15740;
// A card is walked at most this deep and this far when its session opens.
constexpr int kMaxFolderDepth = 8;
// Counted over all folders of one session's listing, not per folder.
constexpr size_t kMaxListedFiles = 10000;
// The driver libgphoto2 offers for a generic camera on a PTP/IP port.
constexpr const char* kPtpIpModel = "PTP/IP Camera";

// Every camera UUID is a name-based UUID in this namespace, over "<model>\n<port>".
constexpr uuid_t kCameraNamespace = {0x6f, 0x1c, 0x2a, 0x43, 0x9d, 0x52, 0x4e, 0x0b,
                                     0xa7, 0x35, 0x1e, 0x88, 0xc4, 0x90, 0x5d, 0x21};

// The same model and port give the same UUID in every run, while a camera that comes back on
// another port gets a new one. The newline keeps the two parts apart, so "ab" with "c" differs
// from "a" with "bc".
std::string CameraUUID(const std::string& model, const std::string& port)
{
    std::string text = model + "\n" + port;
    uuid_t out;
    uuid_generate_sha1(out, kCameraNamespace, text.data(), text.size());
    // A UUID in text form has 36 characters, plus the terminating zero.
    char buffer[37];
    uuid_unparse_upper(out, buffer);
    return buffer;
}

std::string ResultText(int result)
{
    return std::string(gp_result_as_string(result)) + " (" + std::to_string(result) + ")";
}

// Errors after which the camera is taken as gone: the link itself failed.
bool IsLinkLost(int result)
{
    // The codes are negative, so the range reads upside down: IO_INIT is -31 and IO_LOCK is -60. A
    // result of -52 lies inside it, while the general error -1 does not and leaves the question to
    // StillThere.
    return result == GP_ERROR_IO || result == GP_ERROR_TIMEOUT || (result <= GP_ERROR_IO_INIT && result >= GP_ERROR_IO_LOCK);
}

// Splits "ptpip:HOST[:PORT]"; false for anything else.
bool PtpIpAddress(const std::string& path, std::string& host, int& port)
{
    const std::string prefix = "ptpip:";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    host = path.substr(prefix.size());
    port = kDefaultPtpIpPort;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        // "ptpip:cam:15741" gives host "cam" and port 15741, and "ptpip:cam" keeps the default
        // port. "ptpip:cam:" fails because an empty number reads as 0, and "ptpip:cam:80x" fails
        // because end does not reach the end of the text.
        char* end = nullptr;
        long value = std::strtol(host.c_str() + colon + 1, &end, 10);
        if (end == nullptr || *end != '\0' || value <= 0 || value > 65535)
            return false;
        port = static_cast<int>(value);
        host.resize(colon);
    }
    return !host.empty();
}

// True when something accepts a TCP connection at host:port within the probe timeout.
bool PortAnswers(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool answers = false;
    for (addrinfo* a = found; a != nullptr && !answers; a = a->ai_next) {
        // Non-blocking, so that an address that does not respond costs the probe timeout and not
        // the much longer one of the system's connect.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answers = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // POLLOUT also comes up when the connection was refused; only SO_ERROR tells the two
            // apart.
            answers = poll(&p, 1, kProbeTimeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                      error == 0;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return answers;
}

// Based on what the driver declares for the model, without asking the camera, so it works before a
// session is open.
sSystemCameraCapabilities CapabilitiesOf(const CameraAbilities& a)
{
    sSystemCameraCapabilities c;
    c.takePicture = (a.operations & (GP_OPERATION_CAPTURE_IMAGE | GP_OPERATION_TRIGGER_CAPTURE)) != 0;
    c.deleteOneFile = (a.file_operations & GP_FILE_OPERATION_DELETE) != 0;
    c.deleteAllFiles = (a.folder_operations & GP_FOLDER_OPERATION_DELETE_ALL) != 0;
    c.syncClock = (a.operations & GP_OPERATION_CONFIG) != 0;  // the clock is one of its settings
    c.receiveFile = (a.folder_operations & GP_FOLDER_OPERATION_PUT_FILE) != 0;
    c.eject = true;  // every session can be closed
    return c;
}

// Registered in Run for the error level only.
void LogFromLibrary(GPLogLevel, const char* domain, const char* text, void*)
{
    DebugLog("gphoto2 %s: %s", domain, text);
}

// Writes all of bytes to fd; false with errno on failure.
bool WriteAll(int fd, const char* bytes, unsigned long size)
{
    // write may take fewer bytes than offered, so the rest is offered again. A signal before
    // anything was written is no failure.
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<unsigned long>(written);
    }
    return true;
}

// Public methods only start, stop or queue; the private ones from Run onwards do the work on the
// worker thread. For this reason the camera table has no lock, and code on another thread must go
// through Queue to reach it.
class CGPhotoBrowser : public CSystemCameraBrowser {
public:
    CGPhotoBrowser(CRunLoop& loop, CSystemCameraDelegate& delegate, std::vector<std::string> namedPorts)
        : fLoop(loop), fDelegate(delegate), fNamedPorts(std::move(namedPorts)), fAlive(std::make_shared<int>(0)),
          fAliveWatch(fAlive)
    {
    }
    // The worker uses the members of this object, and destroying a thread that is still joinable
    // would end the program.
    ~CGPhotoBrowser() override { Stop(); }

    void Start() override
    {
        // A second Start while a worker exists changes nothing.
        if (fWorker.joinable())
            return;
        fWorker = std::thread([this] { Run(); });
    }

    void Stop() override
    {
        // Done first, so that reports the worker still makes while it finishes are dropped as
        // well. A second call, such as the one from the destructor, finds nothing left to do.
        fAlive.reset();  // reports already posted are dropped
        {
            std::lock_guard<std::mutex> lock(fMutex);
            // Set under the mutex: otherwise the worker could test the flag, miss the notification
            // and then sleep on.
            fStop = true;
        }
        fWake.notify_all();
        // Waits for the job in progress. Jobs still in the queue are not run and bring no report.
        if (fWorker.joinable())
            fWorker.join();
    }

    void RequestOpenSession(const std::string& uuid) override
    {
        // The job holds its own copy of the UUID, because it runs after this call has returned.
        // The pointer to the browser stays valid since Stop joins the worker.
        Queue([this, uuid] { OpenSession(uuid); });
    }
    void RequestCloseSession(const std::string& uuid) override
    {
        Queue([this, uuid] { CloseSession(uuid, true); });
    }
    void RequestTakePicture(const std::string& uuid) override
    {
        Queue([this, uuid] { TakePicture(uuid); });
    }
    void RequestDownloadFile(const std::string& uuid, const sSystemCameraItem& item, const std::string& folder,
                             const std::string& fileName, int64_t context) override
    {
        // Copies all arguments for the same reason; context comes back unchanged in the report, so
        // the caller can match the two.
        Queue([=, this] { Download(uuid, item, folder, fileName, context); });
    }

private:
    // A camera found by a scan. The entry owns its session, which must go through EndSession
    // before the entry is erased.
    struct sKnown {
        sSystemCamera camera;
        CameraAbilities abilities{};
        // Null while no session is open; the other methods test this to learn the state.
        Camera* session = nullptr;
        // Camera time minus our time in seconds, measured when the session opens.
        int64_t timeOffset = 0;
        bool named = false;
    };

    // Jobs run one at a time in the order they were queued, so a download requested after an open
    // finds the session already there.
    void Queue(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fJobs.push_back(std::move(job));
        }
        fWake.notify_all();
    }

    // Hands a report to the delegate on the run loop's thread, unless the browser has
    // been stopped by then.
    void Report(std::function<void(CSystemCameraDelegate&)> report)
    {
        // The closure captures no pointer to the browser, as it may still be waiting in the run
        // loop when the browser is gone. The weak pointer is tested when the report runs, not when
        // it is posted.
        std::weak_ptr<int> alive = fAliveWatch;
        CSystemCameraDelegate* delegate = &fDelegate;
        fLoop.Post([alive, delegate, report = std::move(report)] {
            if (alive.lock())
                report(*delegate);
        });
    }

    void Run()
    {
        pthread_setname_np(pthread_self(), "lg-gphoto");
        fContext = gp_context_new();
        int logId = gp_log_add_func(GP_LOG_ERROR, LogFromLibrary, nullptr);
        // Loading the driver list takes time, so it happens once here and does not hold up the
        // caller of Start.
        gp_abilities_list_new(&fAbilities);
        gp_abilities_list_load(fAbilities, fContext);

        auto nextScan = std::chrono::steady_clock::now();
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(fMutex);
                // With an open session the wait returns at once, and the pace comes from the event
                // wait in PollEvents instead. Without one the worker sleeps until the next scan is
                // due or a job arrives.
                auto until = HasSession() ? std::chrono::steady_clock::now() : nextScan;
                fWake.wait_until(lock, until, [this] { return fStop || !fJobs.empty(); });
                // Tested before the queue, so stopping takes precedence over waiting jobs.
                if (fStop)
                    break;
                if (!fJobs.empty()) {
                    job = std::move(fJobs.front());
                    fJobs.pop_front();
                }
            }
            // Runs without the lock, so a long download does not block the Request methods. The
            // continue empties the queue before the next scan or poll.
            if (job) {
                job();
                continue;
            }
            if (std::chrono::steady_clock::now() >= nextScan) {
                Scan();
                nextScan = std::chrono::steady_clock::now() + kScanInterval;
            }
            PollEvents();
        }

        // Must come before the context is released, because ending a session uses it. No reports
        // are needed here: Stop has already cut them off.
        for (auto& [uuid, known] : fKnown)
            EndSession(known);
        fKnown.clear();
        gp_abilities_list_free(fAbilities);
        gp_log_remove_func(logId);
        gp_context_unref(fContext);
    }

    bool HasSession() const
    {
        for (const auto& [uuid, known] : fKnown)
            if (known.session != nullptr)
                return true;
        return false;
    }

    // Null when the camera is unknown. The pointer stays valid while other entries come and go,
    // but not after LoseCamera has erased this one.
    sKnown* Find(const std::string& uuid)
    {
        auto it = fKnown.find(uuid);
        return it == fKnown.end() ? nullptr : &it->second;
    }

    // One pass of autodetection and of the named ports: cameras that appeared are added,
    // cameras no longer there are removed.
    void Scan()
    {
        // Built afresh in each pass and then compared with fKnown: what only fKnown has is
        // removed, and what only this map has is added.
        std::map<std::string, sKnown> present;
        GPPortInfoList* ports = nullptr;
        CameraList* list = nullptr;
        if (gp_port_info_list_new(&ports) >= 0 && gp_port_info_list_load(ports) >= 0) {
            // Detection asks every driver about every port and costs memory inside
            // libgphoto2 each time; it runs again only when the ports themselves change
            // (a USB camera plugged in or out gets or loses its own port).
            std::vector<std::string> paths;
            for (int i = 0; i < gp_port_info_list_count(ports); ++i) {
                GPPortInfo info;
                char* path = nullptr;
                if (gp_port_info_list_get_info(ports, i, &info) >= 0 && gp_port_info_get_path(info, &path) >= 0 && path)
                    paths.push_back(path);
            }
            // When the ports are unchanged, fDetected keeps the cameras of the last detection, and
            // they count as present below.
            if (paths != fDetectedPorts && gp_list_new(&list) >= 0) {
                fDetectedPorts = paths;
                fDetected.clear();
                if (gp_abilities_list_detect(fAbilities, ports, list, fContext) >= 0) {
                    for (int i = 0; i < gp_list_count(list); ++i) {
                        const char* model = nullptr;
                        const char* path = nullptr;
                        gp_list_get_name(list, i, &model);
                        gp_list_get_value(list, i, &path);
                        if (model != nullptr && path != nullptr)
                            fDetected.emplace_back(model, path);
                    }
                }
                gp_list_free(list);
            }
        }
        if (ports != nullptr)
            gp_port_info_list_free(ports);
        for (const auto& [model, path] : fDetected)
            AddPresent(present, model.c_str(), path.c_str(), false);

        for (const std::string& path : fNamedPorts) {
            std::string host;
            int port = 0;
            if (!PtpIpAddress(path, host, port)) {
                // A scan runs every few seconds; the map limits the warning to one per port.
                if (!fWarnedPorts[path]) {
                    DebugLog("Warning! CSystemCameraBrowser::Scan() port \"%s\" is not ptpip:HOST[:PORT], ignored", path.c_str());
                    fWarnedPorts[path] = true;
                }
                continue;
            }
            // The UUID covers the port text as given, so "ptpip:cam" and "ptpip:cam:15740" count
            // as two cameras although they lead to the same address.
            std::string uuid = CameraUUID(kPtpIpModel, path);
            sKnown* known = Find(uuid);
            // A camera in session is checked by its session; a probe could disturb it.
            if ((known != nullptr && known->session != nullptr) || PortAnswers(host, port))
                AddPresent(present, kPtpIpModel, path.c_str(), true);
        }

        for (auto it = fKnown.begin(); it != fKnown.end();) {
            if (present.count(it->first) != 0) {
                ++it;
                continue;
            }
            // The delegate hears of the closed session before the removal, the same order as in
            // LoseCamera.
            sKnown& gone = it->second;
            if (gone.session != nullptr) {
                EndSession(gone);
                ReportSessionClosed(gone.camera, "the camera is no longer there");
            }
            ReportRemoved(gone.camera);
            // erase returns the next entry, as the old iterator is no longer valid.
            it = fKnown.erase(it);
        }
        // A camera already known keeps its entry, and with it its session and clock offset; the
        // new copy is dropped.
        for (auto& [uuid, known] : present) {
            if (fKnown.count(uuid) != 0)
                continue;
            // Copied before the move below empties the entry.
            sSystemCamera camera = known.camera;
            fKnown.emplace(uuid, std::move(known));
            Report([camera](CSystemCameraDelegate& d) { d.deviceBrowserDidAddDevice(camera); });
        }
    }

    void AddPresent(std::map<std::string, sKnown>& present, const char* model, const char* path, bool named)
    {
        // A model without a driver is left out without a report.
        int index = gp_abilities_list_lookup_model(fAbilities, model);
        if (index < 0)
            return;
        sKnown known;
        if (gp_abilities_list_get_abilities(fAbilities, index, &known.abilities) < 0)
            return;
        known.camera.name = model;
        known.camera.port = path;
        known.camera.uuid = CameraUUID(model, path);
        known.camera.capabilities = CapabilitiesOf(known.abilities);
        known.named = named;
        // The key is copied before the rest is moved, since a pair builds its first member first.
        // If the same model and port turn up twice, the first entry stays.
        present.emplace(known.camera.uuid, std::move(known));
    }

    void ReportRemoved(const sSystemCamera& camera)
    {
        Report([camera](CSystemCameraDelegate& d) { d.deviceBrowserDidRemoveDevice(camera); });
    }
    void ReportSessionClosed(const sSystemCamera& camera, const std::string& error)
    {
        Report([camera, error](CSystemCameraDelegate& d) { d.deviceDidCloseSession(camera, error); });
    }
    void ReportError(const sSystemCamera& camera, const std::string& error)
    {
        Report([camera, error](CSystemCameraDelegate& d) { d.deviceDidEncounterError(camera, error); });
    }

    // The one place where an open session is released. Does nothing without a session, so callers
    // need not check.
    void EndSession(sKnown& known)
    {
        if (known.session == nullptr)
            return;
        gp_camera_exit(known.session, fContext);
        gp_camera_free(known.session);
        known.session = nullptr;
        KeepDescriptorZeroTaken();
    }

    // libgphoto2's PTP/IP port closes descriptor 0 besides its own two when a session
    // ends. The program keeps nothing of its own there (see main), but a free descriptor 0
    // would be the next one handed out, and the next session's end would close it: so it
    // is taken again at once.
    static void KeepDescriptorZeroTaken()
    {
        if (fcntl(0, F_GETFD) >= 0 || errno != EBADF)
            return;
        // open returns the lowest free number, which is normally 0 itself; then nothing remains to
        // be done and the descriptor stays open on purpose.
        int fd = open("/dev/null", O_RDONLY);
        if (fd > 0) {
            dup2(fd, 0);
            close(fd);
        }
    }

    // The link to the camera failed: its session ends and it counts as gone until a scan
    // finds it again.
    void LoseCamera(std::string uuid, const std::string& error)
    {
        // The UUID comes in by value because DownloadInto passes the one stored in the entry,
        // which the erase at the end destroys. Callers must not use their pointer or reference to
        // the entry afterwards.
        sKnown* known = Find(uuid);
        if (known == nullptr)
            return;
        DebugLog("Error! CSystemCameraBrowser camera %s at %s lost: %s", known->camera.name.c_str(),
                 known->camera.port.c_str(), error.c_str());
        // The reports copy the camera's details, so they must be made before the entry is erased.
        EndSession(*known);
        ReportSessionClosed(known->camera, error);
        ReportRemoved(known->camera);
        fKnown.erase(uuid);
    }

    // After a failed call: whether the camera still answers. libgphoto2 reports a network
    // camera that has gone as a general error, so its port is asked directly; a USB camera
    // that goes loses its port, which the next scan sees.
    bool StillThere(const sKnown& known)
    {
        std::string host;
        int port = 0;
        // A port that is not PTP/IP counts as there without a test. A USB camera is therefore
        // dropped at once only for the errors in IsLinkLost.
        return !PtpIpAddress(known.camera.port, host, port) || PortAnswers(host, port);
    }

    void OpenSession(const std::string& uuid)
    {
        // An unknown camera or one already in session brings no report at all.
        sKnown* known = Find(uuid);
        if (known == nullptr || known->session != nullptr)
            return;
        std::string error;
        Camera* camera = nullptr;
        GPPortInfoList* ports = nullptr;
        // result carries the first failure through the steps: each one runs only if those before
        // it succeeded, and a single test further down handles them all.
        int result = gp_camera_new(&camera);
        if (result >= 0)
            result = gp_camera_set_abilities(camera, known->abilities);
        if (result >= 0 && (result = gp_port_info_list_new(&ports)) >= 0 && (result = gp_port_info_list_load(ports)) >= 0) {
            int index = gp_port_info_list_lookup_path(ports, known->camera.port.c_str());
            GPPortInfo info;
            // A negative index is itself the error code.
            result = index < 0 ? index : gp_port_info_list_get_info(ports, index, &info);
            if (result >= 0)
                result = gp_camera_set_port_info(camera, info);
        }
        if (ports != nullptr)
            gp_port_info_list_free(ports);
        if (result >= 0)
            result = gp_camera_init(camera, fContext);
        // known->session is still null here, so the camera stays in the table and opening can be
        // tried again.
        if (result < 0) {
            if (camera != nullptr)
                gp_camera_free(camera);
            error = "the session could not be opened: " + ResultText(result);
            sSystemCamera info = known->camera;
            Report([info, error](CSystemCameraDelegate& d) { d.deviceDidOpenSession(info, error, 0); });
            return;
        }
        // Stored only once the camera has answered gp_camera_init; from here on PollEvents
        // includes this camera.
        known->session = camera;
        known->timeOffset = ClockOffset(camera);
        sSystemCamera info = known->camera;
        int64_t offset = known->timeOffset;
        // Posted before the listing starts, so the receiver has the clock offset before the first
        // file arrives.
        Report([info, offset](CSystemCameraDelegate& d) { d.deviceDidOpenSession(info, "", offset); });
        // Passed by reference through the recursion to make one count for the whole card. Other
        // jobs and events wait until the listing is done.
        size_t listed = 0;
        ListFolder(*known, "/", 0, listed);
    }

    // The camera's clock minus ours, from its "datetime" setting; 0 when it has none.
    int64_t ClockOffset(Camera* camera)
    {
        CameraWidget* widget = nullptr;
        if (gp_camera_get_single_config(camera, "datetime", &widget, fContext) < 0)
            return 0;
        int64_t offset = 0;
        // The type decides what gp_widget_get_value writes: an int for a date, but a string
        // pointer or a float for other widgets. It must be checked before value is handed over.
        CameraWidgetType type;
        int value = 0;
        // A camera at 1700003600 while our clock says 1700000000 gives 3600. A date of 0 or less
        // counts as not set and leaves the offset at 0.
        if (gp_widget_get_type(widget, &type) >= 0 && type == GP_WIDGET_DATE && gp_widget_get_value(widget, &value) >= 0 &&
            value > 0)
            offset = static_cast<int64_t>(value) - static_cast<int64_t>(std::time(nullptr));
        gp_widget_free(widget);
        return offset;
    }

    // Reports the files already on the camera, so that the receiver can tell them from
    // new ones by their times.
    void ListFolder(sKnown& known, const std::string& folder, int depth, size_t& listed)
    {
        // The root has depth 0, so folders up to eight levels below it are read.
        if (depth > kMaxFolderDepth || listed >= kMaxListedFiles || known.session == nullptr)
            return;
        CameraList* list = nullptr;
        if (gp_list_new(&list) < 0)
            return;
        if (gp_camera_folder_list_files(known.session, folder.c_str(), list, fContext) >= 0) {
            for (int i = 0; i < gp_list_count(list) && listed < kMaxListedFiles; ++i) {
                const char* name = nullptr;
                if (gp_list_get_name(list, i, &name) < 0 || name == nullptr)
                    continue;
                // Counted before the details are read, so files without information use up the
                // limit too.
                ++listed;
                sSystemCameraItem item;
                if (ItemInfo(known.session, folder, name, item, nullptr))
                    Report([camera = known.camera, item](CSystemCameraDelegate& d) { d.cameraDidAddItem(camera, item); });
            }
        }
        // The same list is used again for the folder names.
        gp_list_reset(list);
        if (gp_camera_folder_list_folders(known.session, folder.c_str(), list, fContext) >= 0) {
            std::vector<std::string> subfolders;
            for (int i = 0; i < gp_list_count(list); ++i) {
                const char* name = nullptr;
                // A name with a slash, "." or ".." would lead the walk to another level or round
                // in circles.
                if (gp_list_get_name(list, i, &name) >= 0 && name != nullptr && std::strchr(name, '/') == nullptr &&
                    std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                    subfolders.push_back(name);
            }
            // The root already ends in a slash: "/" and "DCIM" give "/DCIM", then "100" gives
            // "/DCIM/100".
            for (const std::string& sub : subfolders)
                ListFolder(known, folder == "/" ? "/" + sub : folder + "/" + sub, depth + 1, listed);
        }
        gp_list_free(list);
    }

    // hasPreview, when given, tells whether the driver knows of a preview of the file.
    bool ItemInfo(Camera* camera, const std::string& folder, const char* name, sSystemCameraItem& item, bool* hasPreview)
    {
        CameraFileInfo info{};
        int result = gp_camera_file_get_info(camera, folder.c_str(), name, &info, fContext);
        if (result < 0) {
            DebugLog("Error! CSystemCameraBrowser file %s in %s: no information: %s", name, folder.c_str(),
                     ResultText(result).c_str());
            return false;
        }
        item.folder = folder;
        item.name = name;
        // The fields mask tells which values the driver has filled in; for the others the item
        // keeps its defaults.
        if (info.file.fields & GP_FILE_INFO_SIZE)
            item.fileSize = info.file.size;
        if (info.file.fields & GP_FILE_INFO_MTIME)
            item.creationTime = info.file.mtime;
        if (info.file.fields & GP_FILE_INFO_TYPE)
            item.isImage = std::strncmp(info.file.type, "image/", 6) == 0;
        if (hasPreview != nullptr)
            *hasPreview = info.preview.fields != GP_FILE_INFO_NONE;
        return true;
    }

    void PollEvents()
    {
        // A copy of the UUIDs, because LoseCamera erases from fKnown while the loop runs.
        std::vector<std::string> inSession;
        for (const auto& [uuid, known] : fKnown)
            if (known.session != nullptr)
                inSession.push_back(uuid);
        for (const std::string& uuid : inSession) {
            // Drains what the camera has to say, a bounded number of events at a time.
            for (int n = 0; n < 16; ++n) {
                // Looked up again in each round, since an earlier round may have ended the session
                // or removed the entry.
                sKnown* known = Find(uuid);
                if (known == nullptr || known->session == nullptr)
                    break;
                CameraEventType type = GP_EVENT_UNKNOWN;
                void* data = nullptr;
                int result = gp_camera_wait_for_event(known->session, kEventWaitMs, &type, &data, fContext);
                // Any other failure leaves the session open, and the next poll tries again.
                if (result < 0) {
                    std::free(data);
                    if (IsLinkLost(result) || !StillThere(*known))
                        LoseCamera(uuid, "waiting for events failed: " + ResultText(result));
                    break;
                }
                if (type == GP_EVENT_FILE_ADDED && data != nullptr)
                    FileAdded(*known, *static_cast<CameraFilePath*>(data));
                // The library allocates the event data and leaves it to the caller. It is freed
                // only after FileAdded has read the path from it.
                std::free(data);
                // A timeout means the camera has nothing more to say, so a quiet camera costs one
                // wait per poll. The limit of 16 keeps a busy one from holding up other cameras
                // and the queue.
                if (type == GP_EVENT_TIMEOUT)
                    break;
            }
        }
    }

    void FileAdded(sKnown& known, const CameraFilePath& path)
    {
        // One byte longer than the source and filled with zeros, so the text is terminated even if
        // the library's field is full.
        char folder[sizeof path.folder + 1] = {};
        char name[sizeof path.name + 1] = {};
        std::memcpy(folder, path.folder, sizeof path.folder);
        std::memcpy(name, path.name, sizeof path.name);
        sSystemCameraItem item;
        bool hasPreview = false;
        // Without its details the file is not reported at all.
        if (!ItemInfo(known.session, folder, name, item, &hasPreview))
            return;
        // libgphoto2 stamps a file that an event announces with our clock at its arrival;
        // items carry the camera's clock, as the files listed from the card do.
        item.creationTime += known.timeOffset;
        CameraFile* file = nullptr;
        if (hasPreview && gp_file_new(&file) >= 0) {
            // Fetches the preview only; the full file stays on the camera until Download asks for
            // it. If this fails, the item is still reported, without a thumbnail.
            int result = gp_camera_file_get(known.session, folder, name, GP_FILE_TYPE_PREVIEW, file, fContext);
            const char* bytes = nullptr;
            unsigned long size = 0;
            const char* mime = nullptr;
            if (result >= 0 && gp_file_get_data_and_size(file, &bytes, &size) >= 0 && bytes != nullptr && size > 0) {
                // Copied, because the bytes belong to file and go with it.
                item.thumbnail.assign(bytes, bytes + size);
                if (gp_file_get_mime_type(file, &mime) >= 0 && mime != nullptr)
                    item.thumbnailMimeType = mime;
                item.orientation = SystemCameraPreviewOrientation(item.thumbnail);
            } else if (result < 0) {
                DebugLog("CSystemCameraBrowser file %s has no preview: %s", name, ResultText(result).c_str());
            }
            gp_file_free(file);
        }
        Report([camera = known.camera, item](CSystemCameraDelegate& d) { d.cameraDidAddItem(camera, item); });
    }

    void CloseSession(const std::string& uuid, bool report)
    {
        sKnown* known = Find(uuid);
        if (known == nullptr || known->session == nullptr)
            return;
        // The camera stays in the table, so a new session can be opened without waiting for a
        // scan. The empty error text marks a close that was asked for, unlike the one from
        // LoseCamera.
        EndSession(*known);
        if (report)
            ReportSessionClosed(known->camera, "");
    }

    void TakePicture(const std::string& uuid)
    {
        sKnown* known = Find(uuid);
        if (known == nullptr || known->session == nullptr)
            return;
        // Only sets off the capture. Success brings no report here; the new picture shows up later
        // as a file event in PollEvents.
        int result = gp_camera_trigger_capture(known->session, fContext);
        if (result >= 0)
            return;
        std::string error = "the capture failed: " + ResultText(result);
        if (IsLinkLost(result) || !StillThere(*known))
            LoseCamera(uuid, error);
        else
            ReportError(known->camera, error);
    }

    // Success and failure both end in the one report at the bottom, so the receiver gets an answer
    // for its context in either case.
    void Download(const std::string& uuid, const sSystemCameraItem& item, const std::string& folder,
                  const std::string& fileName, int64_t context)
    {
        std::string error;
        std::string saved;
        sKnown* known = Find(uuid);
        // The name is joined to the folder further down, so a slash or ".." in it would put the
        // file somewhere else.
        if (known == nullptr || known->session == nullptr)
            error = "the camera has no open session";
        else if (fileName.empty() || fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos)
            error = "the file name \"" + fileName + "\" is not one path component";
        else
            error = DownloadInto(*known, item, folder, fileName, context, saved);
        if (!error.empty())
            DebugLog("Error! CSystemCameraBrowser::Download() %s: %s", item.name.c_str(), error.c_str());
        // saved is the name really used, which can differ from the requested one. On an error, the
        // folder and the name are empty.
        Report([item, error, folder, saved, context](CSystemCameraDelegate& d) {
            d.didDownloadFile(item, error, error.empty() ? folder : "", saved, context);
        });
    }

    // Returns an empty string on success and sets saved; otherwise it returns the error and leaves
    // saved empty. The whole file is held in memory between reading and writing.
    std::string DownloadInto(sKnown& known, const sSystemCameraItem& item, const std::string& folder,
                             const std::string& fileName, int64_t context, std::string& saved)
    {
        CameraFile* file = nullptr;
        int result = gp_file_new(&file);
        if (result < 0)
            return ResultText(result);
        result = gp_camera_file_get(known.session, item.folder.c_str(), item.name.c_str(), GP_FILE_TYPE_NORMAL, file, fContext);
        const char* bytes = nullptr;
        unsigned long size = 0;
        if (result >= 0)
            result = gp_file_get_data_and_size(file, &bytes, &size);
        if (result < 0) {
            gp_file_free(file);
            std::string error = "reading from the camera failed: " + ResultText(result);
            // known must not be used after LoseCamera, which is why the error text was built
            // before it.
            if (IsLinkLost(result) || !StillThere(known))
                LoseCamera(known.camera.uuid, error);
            return error;
        }
        // Whole or not at all: a temporary name first, the final name only once it is complete.
        std::string temporary = folder + "/.download-XXXXXX";
        // mkstemp replaces the six X in place. The temporary file is in the target folder because
        // link cannot cross file systems.
        int fd = mkstemp(temporary.data());
        if (fd < 0) {
            gp_file_free(file);
            return "cannot create a file in " + folder + ": " + std::strerror(errno);
        }
        // fsync comes before the link below, so the final name does not appear before the content
        // has been written out.
        bool written = WriteAll(fd, bytes, size) && fsync(fd) == 0;
        // Saved at once, as the calls that follow can change errno.
        int writeError = errno;
        // Only now, because bytes points into this object.
        gp_file_free(file);
        close(fd);
        if (!written) {
            unlink(temporary.c_str());
            return "writing " + temporary + " failed: " + std::strerror(writeError);
        }
        // link() never replaces a file: a name already taken gets the context number.
        std::string candidates[2] = {fileName, fileName};
        size_t dot = fileName.rfind('.');
        std::string suffix = "-" + std::to_string(context);
        // With context 7, "IMG_1.JPG" becomes "IMG_1-7.JPG", "README" becomes "README-7", and
        // ".hidden" becomes ".hidden-7" since a leading dot starts no extension.
        candidates[1].insert(dot == std::string::npos || dot == 0 ? fileName.size() : dot, suffix);
        std::string error;
        for (const std::string& candidate : candidates) {
            if (link(temporary.c_str(), (folder + "/" + candidate).c_str()) == 0) {
                saved = candidate;
                break;
            }
            error = "cannot name the file " + candidate + ": " + std::strerror(errno);
            // Only a taken name is worth a second try; other errors would hit the second name as
            // well.
            if (errno != EEXIST)
                break;
        }
        // After a successful link the file has two names, and this removes the temporary one.
        // After a failure it removes the file itself.
        unlink(temporary.c_str());
        // error may still hold the first name's failure when the second one worked, so saved
        // decides.
        return saved.empty() ? error : "";
    }

    // The run loop and the delegate are only referenced, so both must outlive the browser.
    CRunLoop& fLoop;
    CSystemCameraDelegate& fDelegate;
    const std::vector<std::string> fNamedPorts;
    std::shared_ptr<int> fAlive;  // reports run only while this lives; reset by Stop
    // Initialised from fAlive and so declared after it. It never changes, so the worker can copy
    // it while Stop resets fAlive.
    const std::weak_ptr<int> fAliveWatch;  // what the worker copies into each report
    std::thread fWorker;

    std::mutex fMutex;  // guards fJobs and fStop
    std::condition_variable fWake;
    std::deque<std::function<void()>> fJobs;
    bool fStop = false;

    // Worker thread only.
    GPContext* fContext = nullptr;
    CameraAbilitiesList* fAbilities = nullptr;
    // Keyed by camera UUID. Scan adds entries; Scan and LoseCamera remove them.
    std::map<std::string, sKnown> fKnown;
    std::map<std::string, bool> fWarnedPorts;
    std::vector<std::string> fDetectedPorts;  // the ports of the last detection
    std::vector<std::pair<std::string, std::string>> fDetected;  // its cameras: model, port
};

}  // namespace

std::unique_ptr<CSystemCameraBrowser> CreateSystemCameraBrowser(CRunLoop& loop, CSystemCameraDelegate& delegate,
                                                                std::vector<std::string> namedPorts)
{
    // The browser is idle until Start is called.
    return std::make_unique<CGPhotoBrowser>(loop, delegate, std::move(namedPorts));
}
