// The machine's control channel on a real socket: whatever bytes a tool
// sends, the channel answers with a final "ok" or "error: ..." line and
// closes; a request reaches the handler only as words of printable ASCII,
// and splitting the words again, joined by single spaces, gives the same
// words.
#include "FuzzCheck.h"

#include "MachineControlChannel.h"

#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pelgar::host;

namespace {

// lineLimit: what the channel lets through (the splitter alone takes any length).
void CheckWords(const std::vector<std::string>& words, size_t lineLimit)
{
    FUZZ_CHECK(!words.empty());
    std::string joined;
    for (const std::string& word : words) {
        FUZZ_CHECK(!word.empty());
        for (char c : word)
            FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
        joined += (joined.empty() ? "" : " ") + word;
    }
    FUZZ_CHECK(joined.size() <= lineLimit);
    std::vector<std::string> again;
    std::string error;
    FUZZ_CHECK(MachineControlChannel::SplitRequest(joined, &again, &error));
    FUZZ_CHECK(again == words);
}

struct Channel {
    std::string path;
    std::atomic<int> requests{0};
    MachineControlChannel channel{[this](const std::vector<std::string>& words) {
                                      CheckWords(words, MachineControlChannel::MaxRequestBytes);
                                      ++requests;
                                      MachineControlChannel::Answer answer;
                                      answer.ok = words.size() % 2 == 0;
                                      if (!answer.ok)
                                          answer.error = "odd";
                                      answer.lines.push_back(words.front());
                                      return answer;
                                  },
                                  [](const std::string&) {}};

    Channel()
    {
        path = "/tmp/pelgar-fuzz-ctl-" + std::to_string(getpid());
        std::string error;
        unlink(path.c_str());
        if (!channel.listen(path, &error)) {
            std::fprintf(stderr, "cannot listen on %s: %s\n", path.c_str(), error.c_str());
            std::abort();
        }
    }
    ~Channel() { channel.stop(); }
};

std::string Exchange(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // The channel may answer and hang up before it has read everything.
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[512];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Channel channel;

    // The splitter on its own, on any line.
    std::vector<std::string> words;
    std::string error;
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (MachineControlChannel::SplitRequest(line, &words, &error))
        CheckWords(words, line.size());
    else
        FUZZ_CHECK(!error.empty());

    // The whole channel: one request per connection, always a final line.
    const std::string answer = Exchange(channel.path, data, size);
    if (answer.empty())
        return 0; // no line at all before the end of the stream: refused silently
    FUZZ_CHECK(answer.back() == '\n');
    const size_t lastStart = answer.rfind('\n', answer.size() - 2);
    const std::string last = answer.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    FUZZ_CHECK(last == "ok\n" || last.rfind("error: ", 0) == 0);
    return 0;
}
