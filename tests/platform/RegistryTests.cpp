// The registry through the driver routines, across a restart, and with a
// damaged store.
#include "KernelTestSupport.h"

#include <fstream>
#include <sstream>

namespace pelgar::kernel::test {
namespace {

// Fixture that plugs one device before every test, so each test can open that device's driver
// registry key straight away.
class RegistryTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // Tests call plugDevice again after every restart(), before they open the key.
        plugDevice();
    }
    // A device without a driver still has its registry keys.
    void plugDevice()
    {
        // A fatal ASSERT in this void helper returns only from the helper, and the test goes on
        // with whatever pdo_ holds.
        pdo_ = TestBus::createDevice(L"USB\\VID_5A45&PID_0160");
        ASSERT_EQ(machine_->pnp().deviceArrived(pdo_), STATUS_SUCCESS);
    }
    HANDLE openKey()
    {
        HANDLE key = nullptr;
        // This uses EXPECT rather than ASSERT because the helper returns a value. On failure it
        // returns nullptr, and later calls then report the error on that handle.
        EXPECT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        return key;
    }
    NTSTATUS set(HANDLE key, const wchar_t* name, const void* data, ULONG size)
    {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        // Every value is written as REG_BINARY. The const_cast is needed only because
        // ZwSetValueKey takes a non-const buffer.
        return ZwSetValueKey(key, &n, 0, REG_BINARY, const_cast<void*>(data), size);
    }
    // The query reads into a KEY_VALUE_PARTIAL_INFORMATION of room bytes, whose data follows a
    // 12-byte header. resultLength receives the length the call reports as needed, even when the
    // call fails.
    NTSTATUS query(HANDLE key, const wchar_t* name, std::vector<uint8_t>* data, ULONG room = 256,
                   ULONG* resultLength = nullptr)
    {
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, name);
        std::vector<uint8_t> buffer(room);
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer.data(), room, &length);
        if (resultLength)
            *resultLength = length;
        // On STATUS_BUFFER_TOO_SMALL nothing is copied, so *data keeps what it held before.
        if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
            EXPECT_EQ(info->Type, static_cast<ULONG>(REG_BINARY));
            // Copies no more data than the buffer holds. With room 16 and an 8-byte value this is
            // min(8, 4) = 4 bytes.
            data->assign(info->Data, info->Data + std::min<ULONG>(info->DataLength, room - 12));
        }
        return status;
    }
    // Returns the store file's exact bytes. Tests use it to take a snapshot and to check that the
    // file was left untouched.
    std::string storeText() const
    {
        std::ifstream in(machine_->registry().file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    PDEVICE_OBJECT pdo_ = nullptr;
};

// Eight distinct bytes, so a read that is shortened or reordered shows up in the comparison.
const uint8_t Settings[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(RegistryTest, ValuesAreReadBackWithTheRealBufferRules)
{
    HANDLE key = openKey();
    ASSERT_EQ(set(key, L"MixerpelGar_oTone160", Settings, sizeof Settings), STATUS_SUCCESS);
    std::vector<uint8_t> data;
    ULONG length = 0;
    // With 256 bytes of room the reported length is the 12-byte header plus 8 data bytes.
    EXPECT_EQ(query(key, L"mixerpelgar_otone160", &data, 256, &length), STATUS_SUCCESS); // names ignore case
    EXPECT_EQ(data, std::vector<uint8_t>(Settings, Settings + 8));
    EXPECT_EQ(length, 12u + 8u);
    // Sixteen bytes hold the header but only part of the data: the result is an overflow, and the
    // full 20 is still reported.
    EXPECT_EQ(query(key, L"MixerpelGar_oTone160", &data, 16, &length), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 20u);
    // Eight bytes cannot hold even the 12-byte header, so this is too small rather than an
    // overflow.
    EXPECT_EQ(query(key, L"MixerpelGar_oTone160", &data, 8, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(query(key, L"Missing", &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A closed handle is rejected both by a second close and by any later query.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(query(key, L"MixerpelGar_oTone160", &data), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, ValuesSurviveARestart)
{
    HANDLE key = openKey();
    ASSERT_EQ(set(key, L"Value", Settings, sizeof Settings), STATUS_SUCCESS);
    ZwClose(key);
    // Once the key is closed, no side file named after the store with ".new" appended is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(machine_->registry().file().string() + ".new"));
    restart();
    ASSERT_EQ(machine_->bootStatus(), STATUS_SUCCESS);
    plugDevice();
    key = openKey();
    std::vector<uint8_t> data;
    EXPECT_EQ(query(key, L"Value", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(Settings, Settings + 8));
    ZwClose(key);
}

TEST_F(RegistryTest, DamagedStoreIsReportedAndLeftAlone)
{
    HANDLE key = openKey();
    ASSERT_EQ(set(key, L"Value", Settings, sizeof Settings), STATUS_SUCCESS);
    // A second, shorter value gives the store more than one entry.
    ASSERT_EQ(set(key, L"Other", Settings, 4), STATUS_SUCCESS);
    ZwClose(key);
    // Snapshot of the intact store. Each damaged case below is derived from it.
    std::string whole = storeText();
    struct Case {
        const char* what;
        std::string damaged;
    } cases[] = {
        {"truncated", whole.substr(0, whole.size() - 7)},
        {"cut in the middle", whole.substr(0, whole.size() / 2)},
        {"a changed byte", [&] {
             std::string s = whole;
             // Flips the lowest bit of the byte eight characters past the first "value" in the
             // text, so the file keeps its length.
             s[s.find("value") + 8] ^= 1;
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner block closes the stream, so the damaged bytes are on disk before restart()
            // reads them.
            std::ofstream out(machine_->registry().file(), std::ios::binary | std::ios::trunc);
            out << c.damaged;
        }
        restart();
        EXPECT_EQ(machine_->bootStatus(), STATUS_REGISTRY_CORRUPT);
        // The boot error text must name the store file; the full text is printed when it does not.
        EXPECT_NE(machine_->bootError().find("registry.store is damaged"), std::string::npos) << machine_->bootError();
        plugDevice();
        key = openKey();
        std::vector<uint8_t> data;
        // Once the store is found damaged, both reads and writes fail, so nothing is written over
        // the file.
        EXPECT_EQ(query(key, L"Value", &data), STATUS_REGISTRY_CORRUPT);
        EXPECT_EQ(set(key, L"Value", Settings, 2), STATUS_REGISTRY_CORRUPT);
        ZwClose(key);
        // The file still holds exactly the damaged bytes after the refused write, so each case
        // starts from its own damage.
        EXPECT_EQ(storeText(), c.damaged); // never replaced
    }
}

} // namespace
} // namespace pelgar::kernel::test
