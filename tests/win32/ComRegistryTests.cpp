// The registry's read side over the machine's registry, with an ASIO driver
// registered as the installation does it, and COM creating objects through
// that registration; the registry's answers from a machine that lies are
// refused.
#include "Win32TestFixture.h"
#include "Win32TestModule.h"

#include <objbase.h>

#include <pelgar/win32/Protocol.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelgar::win32::test {
namespace {

const char* const ClassText = "{6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6F}";
const wchar_t* const ClassTextW = L"{6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6F}";

class ComRegistryTest : public Win32Test {
protected:
    void SetUp() override
    {
        // Each test starts from a fresh registration pointing at the test module. Clearing the
        // debug output afterwards lets later checks count only lines written during the test, such
        // as the module's single attach line.
        machine_.registerAsioDriver("W32 Test Driver", ClassText, TestModule());
        ClearDebugOutput();
    }
};

TEST_F(ComRegistryTest, HostsFindTheAsioDriverWhereTheyLook)
{
    HKEY asio;
    // The lower-case path must still open, so key names are matched without regard to case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\asio", 0, KEY_READ, &asio), ERROR_SUCCESS);
    char name[64];
    DWORD chars = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(asio, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), "W32 Test Driver");
    // On success the count comes back without the terminator: "W32 Test Driver" is 15 characters.
    EXPECT_EQ(chars, 15u);
    chars = 15; // no room for the terminator
    // Fifteen characters leave no room for the terminator, so the call fails instead of writing a
    // name without one.
    EXPECT_EQ(RegEnumKeyExA(asio, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = sizeof name;
    // Index 1 is past the end because the installation registered exactly one driver.
    EXPECT_EQ(RegEnumKeyExA(asio, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    HKEY driver;
    ASSERT_EQ(RegOpenKeyExA(asio, name, 0, KEY_READ, &driver), ERROR_SUCCESS);
    // The size first, then the text; too small a buffer gets the size needed.
    DWORD type = 0;
    DWORD bytes = 0;
    // A null data pointer asks only for the type and size. The size is 39: the 38-character braced
    // class id plus its terminator, in bytes, for the narrow call.
    ASSERT_EQ(RegQueryValueExA(driver, "CLSID", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(bytes, 39u);
    char text[64];
    // Ten bytes is too small; the call fails but still reports the full 39 needed.
    bytes = 10;
    EXPECT_EQ(RegQueryValueExA(driver, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes),
              ERROR_MORE_DATA);
    EXPECT_EQ(bytes, 39u);
    bytes = sizeof text;
    // The value name is also matched without regard to case ("clsid" finds "CLSID").
    ASSERT_EQ(RegQueryValueExA(driver, "clsid", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(text), ClassText);
    wchar_t wide[64];
    bytes = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(driver, L"Description", nullptr, &type, reinterpret_cast<BYTE*>(wide), &bytes),
              ERROR_SUCCESS);
    // The wide call counts bytes, not characters: 15 characters plus the terminator, times
    // sizeof(WCHAR).
    EXPECT_EQ(bytes, 16 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(wide), L"W32 Test Driver");

    EXPECT_EQ(RegQueryValueExA(driver, "Nothing", nullptr, &type, nullptr, &bytes), ERROR_FILE_NOT_FOUND);
    // A data buffer without a size to check it against is refused outright.
    EXPECT_EQ(RegQueryValueExA(driver, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(driver), ERROR_SUCCESS);
    // Once closed, the handle is no longer known, so a second close reports an invalid handle.
    EXPECT_EQ(RegCloseKey(driver), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(asio), ERROR_SUCCESS);
}

TEST_F(ComRegistryTest, KeysOpenForReadingOnly)
{
    // The handle starts non-null so each failing case can show that a failed open writes null
    // back.
    HKEY key = reinterpret_cast<HKEY>(1);
    struct Case {
        const wchar_t* path;
        REGSAM access;
        LSTATUS result;
    };
    // Only read access is granted. Doubled or leading backslashes are malformed paths, while a
    // single trailing backslash is accepted. KEY_WOW64_64KEY may accompany KEY_READ.
    const Case cases[] = {
        {L"SOFTWARE\\ASIO\\No Such Driver", KEY_READ, ERROR_FILE_NOT_FOUND},
        {L"SOFTWARE\\ASIO", KEY_WRITE, ERROR_ACCESS_DENIED},
        {L"SOFTWARE\\ASIO", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {L"SOFTWARE\\\\ASIO", KEY_READ, ERROR_BAD_PATHNAME},
        {L"\\SOFTWARE", KEY_READ, ERROR_BAD_PATHNAME},
        {L"SOFTWARE\\ASIO\\", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, c.access, &key);
        // The path's address marks which case failed.
        EXPECT_EQ(result, c.result) << static_cast<const void*>(c.path);
        if (result == ERROR_SUCCESS)
            RegCloseKey(key);
        else
            EXPECT_EQ(key, nullptr);
    }
    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
    std::wstring server = L"CLSID\\";
    server += ClassTextW;
    server += L"\\InprocServer32";
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    wchar_t path[512];
    DWORD bytes = sizeof path;
    DWORD type = 0;
    // A null value name reads the key's default value, which holds the server module's path.
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes), ERROR_SUCCESS);
    std::string module = TestModule();
    // The module path is widened one char at a time, so the comparison holds for a path of
    // single-byte characters.
    EXPECT_EQ(std::wstring(path), std::wstring(module.begin(), module.end()));
    RegCloseKey(key);
}

TEST_F(ComRegistryTest, CreatesObjectsThroughTheRegistrationAndUnloadsUnusedServers)
{
    CLSID clsid;
    // Parsing the registered text must give the class the test module implements; creation below
    // goes through this registration.
    ASSERT_EQ(CLSIDFromString(ClassTextW, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_W32TestObject));

    IW32Test* object = nullptr;
    // Before COM is initialised on this thread, creation fails whatever the registration says.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IW32Test, reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A repeated apartment-threaded initialisation returns S_FALSE but still counts, so two
    // CoUninitialize calls are needed at the end.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Asking for another concurrency model is refused and does not add to the count.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);

    // CLSCTX_ALL succeeds through the in-process registration alone. Loading the module writes its
    // one attach line.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IW32Test, reinterpret_cast<void**>(&object)), S_OK);
    ASSERT_NE(object, nullptr);
    object->SetValue(7);
    EXPECT_EQ(object->Value(), 7);
    EXPECT_EQ(DebugOutput().size(), 1u); // attached once

    struct Case {
        const char* what;
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT result;
    };
    // A live object stands in as an outer unknown for the aggregation cases.
    IUnknown* outer = object;
    // An interface id is used as the unregistered class. A local-server-only context finds nothing
    // because only InprocServer32 is registered. The last two cases show aggregation is refused
    // both by COM's own check on the interface and by the server itself.
    const Case cases[] = {
        {"class not registered", IID_IW32Test, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"out of process only", clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"interface not offered", clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, E_NOINTERFACE},
        {"aggregation asks for other than IUnknown", clsid, outer, CLSCTX_INPROC_SERVER, IID_IW32Test,
         CLASS_E_NOAGGREGATION},
        {"the server refuses aggregation", clsid, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, CLASS_E_NOAGGREGATION},
    };
    for (const auto& c : cases) {
        // The out pointer starts non-null so each failure can be seen to clear it.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &p), c.result) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
    }

    // A live object keeps its server loaded; once released it may go.
    CoFreeUnusedLibraries();
    EXPECT_EQ(DebugOutput().size(), 1u);
    // Zero means this was the last reference, so nothing live keeps the server loaded any more.
    EXPECT_EQ(object->Release(), 0u);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // A server lock keeps the module loaded after the factory is released, even with no objects
    // left; the unchanged count at 169 shows CoFreeUnusedLibraries left it in place.
    factory->LockServer(TRUE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(DebugOutput().size(), 1u); // locked
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    factory->LockServer(FALSE);
    factory->Release();
    // The first of the two counted initialisations ends here; the module stays loaded.
    CoUninitialize();
    EXPECT_EQ(DebugOutput().size(), 1u); // the thread's first initialisation still holds
    CoUninitialize();
    ASSERT_EQ(DebugOutput().size(), 2u); // its last frees the unused server
    // rfind with position 0 tests that the last line starts with the detach message, which the
    // module writes when it is freed.
    EXPECT_EQ(DebugOutput().back().rfind("w32module detach", 0), 0u);
    // After the detach the module is no longer loaded in this process.
    EXPECT_EQ(GetModuleHandleW(L"win32_test_module"), nullptr);
}

TEST(ClassIdText, OnlyTheBracedFormIsAClassId)
{
    struct Case {
        const wchar_t* text;
        HRESULT result;
    };
    // Lower-case hex inside braces is accepted. Missing braces, a digit too few, a non-hex digit,
    // a wrong separator and a name that is not a class id are all refused.
    const Case cases[] = {
        {L"{6c1f0d2e-8b3a-4f5c-9d7e-1a2b3c4d5e6f}", S_OK},
        {L"6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6F", CO_E_CLASSSTRING},
        {L"{6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6}", CO_E_CLASSSTRING},
        {L"{6C1F0D2E-8B3A-4F5C-9D7E-1A2B3C4D5E6G}", CO_E_CLASSSTRING},
        {L"{6C1F0D2E+8B3A-4F5C-9D7E-1A2B3C4D5E6F}", CO_E_CLASSSTRING},
        {L"W32.TestObject", CO_E_CLASSSTRING},
    };
    for (const auto& c : cases) {
        // The output starts as the object's class so that a failure can be seen to zero it.
        CLSID clsid = CLSID_W32TestObject;
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.result);
        if (c.result == S_OK)
            EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_W32TestObject));
        else
            EXPECT_TRUE(IsEqualCLSID(clsid, CLSID{}));
    }
    // Null text with a null output is rejected as an invalid argument, not as a malformed class
    // string.
    EXPECT_EQ(CLSIDFromString(nullptr, nullptr), E_INVALIDARG);
}

// A machine that answers a registry key with something that does not hold
// together: the key does not open, and nothing crashes.
TEST(LyingRegistry, MalformedAnswersAreRefused)
{
    using namespace protocol;
    // Each case writes the body of a registry reply after the success status. The body is a subkey
    // count with names, then a value count with entries.
    struct Case {
        const char* what;
        std::function<void(PayloadWriter&)> answer;
    };
    // Names are compared case-insensitively, so "Key" and "KEY" are duplicates. "A value longer
    // than the answer" claims 100 bytes of data and supplies only four. "Bytes left over" is
    // well-formed apart from the extra byte.
    const Case cases[] = {
        {"too many subkeys", [](PayloadWriter& w) { w.u32(MaxRegistryEntries + 1); }},
        {"a subkey name with a backslash",
         [](PayloadWriter& w) {
             // One subkey whose name contains a backslash, then no values.
             w.u32(1);
             w.string(std::wstring(L"a\\b"));
             w.u32(0);
         }},
        {"the same subkey twice",
         [](PayloadWriter& w) {
             w.u32(2);
             w.string(std::wstring(L"Key"));
             w.string(std::wstring(L"KEY"));
             w.u32(0);
         }},
        {"a value longer than the answer",
         [](PayloadWriter& w) {
             // No subkeys, one value named CLSID with a type field, then a data length that runs
             // past the end of the payload.
             w.u32(0);
             w.u32(1);
             w.string(std::wstring(L"CLSID"));
             w.u32(1);
             w.u32(100);
             w.u32(0);
         }},
        {"a value over the limit",
         [](PayloadWriter& w) {
             w.u32(0);
             w.u32(1);
             w.string(std::wstring(L"CLSID"));
             w.u32(1);
             w.u32(MaxRegistryData + 1);
             std::vector<char> big(MaxRegistryData + 1);
             w.bytes(big.data(), big.size());
         }},
        {"bytes left over",
         [](PayloadWriter& w) {
             // Empty subkey and value lists, followed by a stray byte the reader must not ignore.
             w.u32(0);
             w.u32(0);
             w.u8(1);
         }},
    };
    for (const auto& c : cases) {
        int pair[2];
        // One end plays the machine and the other is handed to a pseudo-process as its connection.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // The fake machine replies to every frame with success. A Hello gets a fixed number after
        // the status, and any other request gets the case's malformed body.
        std::thread machine([&] {
            Frame frame;
            bool malformed = false;
            // Replies reuse the request's frame id so the client can match them.
            while (ReceiveFrame(pair[1], &frame, &malformed)) {
                PayloadWriter w;
                w.i32(status::Success);
                if (frame.type == FrameType::Hello)
                    w.u32(4242);
                else
                    c.answer(w);
                SendFrame(pair[1], FrameType::Reply, frame.id, w.data());
            }
        });
        {
            // Inside this scope, registry calls on this thread go to the fake machine over
            // pair[0].
            ProcessScope scope(CreatePseudoProcess(pair[0], "registry reader"));
            HKEY key = nullptr;
            // Every malformed body must fail the open as a bad database and leave the handle null.
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &key), ERROR_BADDB) << c.what;
            EXPECT_EQ(key, nullptr);
        }
        // Shutting down the machine's end makes ReceiveFrame fail, ending the thread's loop so
        // join can return.
        shutdown(pair[1], SHUT_RDWR);
        machine.join();
        close(pair[1]);
    }
}

} // namespace
} // namespace pelgar::win32::test
