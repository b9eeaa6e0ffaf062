// The multimedia class scheduler ("avrt.dll", built in): a registered
// thread runs in the host's real-time class (SCHED_FIFO) while it stays
// registered, at a priority that follows the task's; where the process may
// not use real-time scheduling, registration fails cleanly and the thread
// runs on as it was.
#include "ClientProcess.h"
#include "Modules.h"

#include <avrt.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelgar::win32 {

struct SchedulerTask {
    pthread_t thread;
    pid_t threadId;
    int previousPolicy;
    sched_param previousParam;
};

} // namespace pelgar::win32

using namespace pelgar::win32;

namespace {

constexpr const char* TaskNames[] = {"Audio",     "Capture",   "Distribution",  "Games",
                                     "Playback",  "Pro Audio", "Window Manager"};

// SCHED_FIFO priorities: normal 10, two steps per scheduler priority.
int FifoPriority(AVRT_PRIORITY priority) { return 10 + 2 * static_cast<int>(priority); }

bool RealTimeRefused()
{
    const char* off = std::getenv("PELGAR_NO_REALTIME");
    return off && *off && *off != '0';
}

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex)
{
    if (!TaskName || !TaskIndex) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool known = false;
    for (const char* name : TaskNames)
        known = known || std::strcmp(name, TaskName) == 0;
    if (!known) {
        Fail(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    auto task = std::make_shared<SchedulerTask>();
    task->thread = pthread_self();
    task->threadId = ThisThreadId();
    if (pthread_getschedparam(task->thread, &task->previousPolicy, &task->previousParam) != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    sched_param param{};
    param.sched_priority = FifoPriority(AVRT_PRIORITY_NORMAL);
    if (RealTimeRefused() || pthread_setschedparam(task->thread, SCHED_FIFO, &param) != 0) {
        Fail(ERROR_PRIVILEGE_NOT_HELD);
        return nullptr;
    }
    auto object = std::make_shared<HandleObject>(HandleObject::Kind::Task);
    object->task = std::move(task);
    if (*TaskIndex == 0)
        *TaskIndex = 1;
    SetLastError(ERROR_SUCCESS);
    return CurrentProcessShared()->addHandle(std::move(object));
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    auto object = CurrentProcessShared()->handle(AvrtHandle);
    if (!object || object->kind != HandleObject::Kind::Task)
        return Fail(ERROR_INVALID_HANDLE);
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL)
        return Fail(ERROR_INVALID_PARAMETER);
    sched_param param{};
    param.sched_priority = FifoPriority(Priority);
    // The registered thread's scheduling; asked from another thread, only
    // while that thread is still one of this process's.
    const SchedulerTask& task = *object->task;
    int result;
    if (pthread_equal(task.thread, pthread_self()))
        result = pthread_setschedparam(task.thread, SCHED_FIFO, &param);
    else if (access(("/proc/self/task/" + std::to_string(task.threadId)).c_str(), F_OK) == 0)
        result = sched_setscheduler(task.threadId, SCHED_FIFO, &param);
    else
        return Fail(ERROR_INVALID_HANDLE);
    if (result != 0)
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    auto process = CurrentProcessShared();
    auto object = process->handle(AvrtHandle);
    if (!object || object->kind != HandleObject::Kind::Task || !process->takeHandle(AvrtHandle))
        return Fail(ERROR_INVALID_HANDLE);
    const SchedulerTask& task = *object->task;
    // Only the registered thread is put back; from another thread the
    // registration just ends (that thread may be gone).
    if (pthread_equal(task.thread, pthread_self()))
        pthread_setschedparam(task.thread, task.previousPolicy, &task.previousParam);
    return TRUE;
}

} // extern "C"

namespace pelgar::win32 {

namespace {

const BuiltinExport AvrtExports[] = {
    {"AvSetMmThreadCharacteristicsA", reinterpret_cast<void*>(&AvSetMmThreadCharacteristicsA)},
    {"AvSetMmThreadPriority", reinterpret_cast<void*>(&AvSetMmThreadPriority)},
    {"AvRevertMmThreadCharacteristics", reinterpret_cast<void*>(&AvRevertMmThreadCharacteristics)},
    {nullptr, nullptr},
};

const BuiltinModule Avrt{"avrt.dll", AvrtExports};

} // namespace

std::vector<const BuiltinModule*> BuiltinModules() { return {&Avrt}; }

} // namespace pelgar::win32
