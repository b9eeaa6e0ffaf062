// Named pipes between threads of the test acting as one process: the pipe
// is a socket in the runtime folder's pipe/ subfolder, readable only by us.
#include "Win32TestFixture.h"

#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace pelgar::win32::test {
namespace {

namespace fs = std::filesystem;

class NamedPipeTest : public Win32Test {
protected:
    void SetUp() override
    {
        // The folder is named with the pid, so test processes running side by side keep separate
        // pipe folders.
        folder_ = fs::temp_directory_path() / ("pelgar-pipes-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        // Pipes live beside the machine socket this process would use.
        setenv("PELGAR_MACHINE", (folder_ / "machine.sock").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELGAR_MACHINE");
        // Removing the whole folder also removes any pipe sockets a failed test left behind.
        fs::remove_all(folder_);
    }

    static HANDLE Serve(const wchar_t* name, DWORD pipeMode, DWORD instances = 1)
    {
        // 20-byte buffers in each direction and a 120000 ms default time-out. The instances
        // argument caps how many servers may share the name.
        return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, pipeMode, instances, 20, 20, 120000, nullptr);
    }
    static HANDLE Connect(const wchar_t* name)
    {
        // Opens the client end of an existing pipe, with no sharing.
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    fs::path folder_;
};

constexpr const wchar_t* Name = L"\\\\.\\pipe\\W32TestNotice";

TEST_F(NamedPipeTest, ByteNoticeFromClientToServer)
{
    HANDLE server = Serve(Name, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    struct stat info;
    // The socket is pipe/ plus the pipe's name in lower case, mode 0600, inside a 0700 folder.
    ASSERT_EQ(stat((folder_ / "pipe" / "w32testnotice").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((folder_ / "pipe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // One instance only.
    EXPECT_EQ(Serve(Name, PIPE_TYPE_BYTE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    char received[20] = {};
    DWORD got = 0;
    BOOL readOk = FALSE;
    std::thread serving([&] {
        // The serving thread enters the fixture's process scope, so its calls count as the same
        // process as the test thread.
        ProcessScope scope(process_);
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
        readOk = ReadFile(server, received, sizeof received, &got, nullptr);
    });
    // Waiting first means the client only connects once the instance is listening.
    EXPECT_TRUE(WaitNamedPipeW(Name, NMPWAIT_WAIT_FOREVER));
    HANDLE client = Connect(L"\\\\.\\PIPE\\w32testnotice"); // names ignore case
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    char notice[20] = "sr44100";
    DWORD written = 0;
    // The whole 20-byte array is written, padding zeros included, so the reader gets 20 bytes and
    // a terminated string.
    EXPECT_TRUE(WriteFile(client, notice, sizeof notice, &written, nullptr));
    EXPECT_EQ(written, 20u);
    // Joining before the checks is needed because the thread writes readOk, got and received.
    serving.join();
    EXPECT_TRUE(readOk);
    EXPECT_EQ(got, 20u);
    EXPECT_STREQ(received, "sr44100");
    EXPECT_TRUE(CloseHandle(client));
    EXPECT_TRUE(CloseHandle(server));

    // The last instance took the pipe with it.
    EXPECT_EQ(Connect(Name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(WaitNamedPipeW(Name, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

TEST_F(NamedPipeTest, MessagePipeKeepsMessagesWhole)
{
    HANDLE server = Serve(Name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Connect(Name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client is already connected, yet the first ConnectNamedPipe succeeds. A second call
    // reports ERROR_PIPE_CONNECTED.
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, "hello", 5, &n, nullptr));
    ASSERT_TRUE(WriteFile(client, "world!!", 7, &n, nullptr));
    char buffer[16] = {};
    // A 3-byte read of the 5-byte message gives "hel" and ERROR_MORE_DATA. The next read returns
    // only the rest, "lo", and never runs into the following message.
    EXPECT_FALSE(ReadFile(server, buffer, 3, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(std::string(buffer, n), "hel");
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "lo");
    EXPECT_TRUE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "world!!");

    // The server hangs up: the client's reads and writes say so.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    // After the server disconnects, the client reads ERROR_BROKEN_PIPE and writes ERROR_NO_DATA.
    // The server end reports ERROR_PIPE_NOT_CONNECTED.
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(NamedPipeTest, BadNamesAndModesAreRefused)
{
    // Refused names: an empty name, a slash, "..", a nested backslash, a drive path and a wrong
    // prefix.
    const wchar_t* names[] = {L"\\\\.\\pipe\\", L"\\\\.\\pipe\\a/b", L"\\\\.\\pipe\\..", L"\\\\.\\pipe\\a\\b",
                              L"C:\\pipe\\x", L"\\\\.\\pipes\\x"};
    for (const wchar_t* name : names) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        EXPECT_EQ(Serve(name, PIPE_TYPE_BYTE), INVALID_HANDLE_VALUE);
    }
    std::wstring longName = L"\\\\.\\pipe\\" + std::wstring(300, L'x');
    EXPECT_EQ(Serve(longName.c_str(), PIPE_TYPE_BYTE), INVALID_HANDLE_VALUE);
    // A byte-type pipe cannot be read in message mode: ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Serve(Name, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Non-blocking pipes answer ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(Serve(Name, PIPE_TYPE_BYTE | PIPE_NOWAIT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

} // namespace
} // namespace pelgar::win32::test
