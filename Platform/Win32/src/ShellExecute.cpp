// Shell execution: the program is found by name and started detached (the
// caller never waits for it and leaves no child behind).
#include "ClientProcess.h"

#include <shellapi.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each character at or above 0x80 becomes '?', so only plain ASCII names and arguments pass
// through unchanged; a null pointer gives an empty string.
std::string Narrow(LPCWSTR s)
{
    std::string n;
    for (; s && *s; ++s)
        n += *s < 0x80 ? static_cast<char>(*s) : '?';
    return n;
}

bool Executable(const std::string& path)
{
    struct stat info;
    // A match must be a regular file the caller may execute, so a folder or a file without the
    // execute bit is passed over.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string FindProgram(const std::string& file)
{
    // A name with a slash is taken as a path as it stands and is never searched for.
    if (file.find('/') != std::string::npos)
        return Executable(file) ? file : "";
    std::vector<std::string> names{file};
    // "tool.exe" is tried as "tool.exe" and then as "tool" in each folder before the next folder
    // is tried.
    if (file.size() > 4 && (file.ends_with(".exe") || file.ends_with(".EXE")))
        names.push_back(file.substr(0, file.size() - 4));
    std::string folders;
    // The search order is the folders in PELGAR_PROGRAMS, then the folder of the running
    // executable, then PATH, all joined with ':' into one list.
    if (const char* programs = std::getenv("PELGAR_PROGRAMS"); programs && *programs)
        folders += std::string(programs) + ":";
    char self[4096];
    // readlink does not terminate the text, so the returned length n is used to build the string.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string own(self, static_cast<size_t>(n));
        folders += own.substr(0, own.find_last_of('/')) + ":";
    }
    if (const char* path = std::getenv("PATH"))
        folders += path;
    size_t start = 0;
    // The list is cut at each ':'. Empty entries, as in "a::b" or after a trailing ':', are
    // skipped rather than meaning the current folder.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        for (const auto& name : names)
            if (!folder.empty() && Executable(folder + "/" + name))
                return folder + "/" + name;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// Blank-separated words; double quotes group blanks into one word.
std::vector<std::string> SplitParameters(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    // There are no backslash escapes. A quote toggles grouping wherever it appears and is itself
    // dropped, so a "b c" "" gives a, b c and an empty word; `any` is what lets a bare pair of
    // quotes still count as a word.
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

// Starts program detached; answers 0 or an SE_ERR_* value.
int Start(LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory)
{
    std::string verb = Narrow(operation);
    // Only an empty verb or "open" is accepted; any other verb answers SE_ERR_NOASSOC before the
    // program is searched for.
    if (!verb.empty() && verb != "open")
        return SE_ERR_NOASSOC;
    std::string program = FindProgram(Narrow(file));
    if (program.empty())
        return SE_ERR_FNF;
    std::string folder = Narrow(directory);
    std::vector<std::string> args = SplitParameters(Narrow(parameters));
    // argv points into program and args, which stay alive in this frame until execv; argv[0] is
    // the full path that was found, not the name the caller gave.
    std::vector<char*> argv{program.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2]; // the grandchild's exec failure, if any
    // The pipe carries one int from the grandchild. O_CLOEXEC closes the write end when exec
    // succeeds, so the parent then reads end of file.
    if (pipe2(report, O_CLOEXEC) != 0)
        return SE_ERR_OOM;
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return SE_ERR_OOM;
    }
    if (child == 0) {
        // The child starts a new session and exits at once, so the waitpid below returns quickly
        // and the grandchild is no longer a child of this process.
        setsid();
        if (fork() == 0) {
            // An unusable working folder is reported as SE_ERR_PNF and the program is never
            // executed.
            if (!folder.empty() && chdir(folder.c_str()) != 0) {
                int error = SE_ERR_PNF;
                ssize_t w = write(report[1], &error, sizeof error);
                (void)w;
                _exit(127);
            }
            execv(program.c_str(), argv.data());
            int error = SE_ERR_ACCESSDENIED;
            ssize_t w = write(report[1], &error, sizeof error);
            (void)w;
            _exit(127);
        }
        _exit(0);
    }
    // The parent's own write end must be closed first; otherwise read would never reach end of
    // file after a successful exec and would block.
    close(report[1]);
    int status;
    waitpid(child, &status, 0);
    int error = 0;
    ssize_t got = read(report[0], &error, sizeof error); // end of file once exec succeeded
    close(report[0]);
    // Only a full int counts as an error code; an empty read means exec succeeded.
    return got == sizeof error ? error : 0;
}

} // namespace

extern "C" {

HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                               INT)
{
    // A null file answers SE_ERR_FNF without any search. Success answers the fixed value 42 in
    // place of an instance handle, and a failure answers its SE_ERR_* code.
    if (!lpFile)
        return reinterpret_cast<HINSTANCE>(static_cast<LONG_PTR>(SE_ERR_FNF));
    int error = Start(lpOperation, lpFile, lpParameters, lpDirectory);
    return reinterpret_cast<HINSTANCE>(static_cast<LONG_PTR>(error ? error : 42));
}

BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo)
{
    // cbSize must match this build's structure exactly; a smaller or larger structure is refused.
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || !pExecInfo->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED); // no process handles are offered
        return FALSE;
    }
    int error = Start(pExecInfo->lpVerb, pExecInfo->lpFile, pExecInfo->lpParameters, pExecInfo->lpDirectory);
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<LONG_PTR>(error ? error : 42));
    pExecInfo->hProcess = nullptr;
    if (error) {
        // SE_ERR_FNF and SE_ERR_PNF both end up as ERROR_FILE_NOT_FOUND.
        SetLastError(error == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION
                     : error == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
                     : error == SE_ERR_OOM ? ERROR_NOT_ENOUGH_MEMORY
                                             : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
