/*
 * Runs the named pipe server and client against each other over Unix sockets in a temporary
 * directory, and the client against scripted raw peers. Two dispatchers feed the library its
 * messages and record what comes back: bytes arrive in OnData pieces, the piece flagged last
 * completes a message, and GetOutgoing supplies the next one to send. The fixture runs the server
 * on its own thread, so its messages are read after StopServer has joined that thread. Failures
 * show in the return value, the logged format and the error number.
 */
#include "core/ipc/named_pipe.h"
#include "core/ipc/named_pipe_socket.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace NP = Valdrex::NamedPipe;

// Keeps the raw format string and not a finished text, so a test can tell exactly which error path
// ran; both Log overrides drop the second argument.
struct Logged {
    std::string format;
    int error;
};

// Echo server: the reply to "big" is 20000 bytes, to anything else "re:" + it.
class ServerDispatcher : public NP::Dispatcher {
public:
    explicit ServerDispatcher(std::string name) : m_name(std::move(name)) {}
    // Atomic because StopServer clears it on the test thread while the server thread polls it
    // through KeepRunning.
    std::atomic<bool> running{true};
    std::vector<std::string> messages;  // touched by the server thread only until it is joined
    std::vector<Logged> logs;

    void OnData(const char* bytes, size_t length, bool last) override {
        // The finished message stays in m_current, because GetOutgoing builds the reply from it
        // and clears it there. The buffer is shared by all connections, so the echo is right only
        // if the server answers one request before it takes bytes of the next.
        m_current.append(bytes, length);
        if (last) messages.push_back(m_current);
    }
    void GetOutgoing(std::string& out) override {
        out = m_current == "big" ? std::string(20000, 'b') : "re:" + m_current;
        m_current.clear();
    }
    bool KeepRunning() override { return running; }
    std::string GetName() override { return m_name; }
    void Log(const char* format, const char*, int error) override { logs.push_back({format, error}); }

private:
    std::string m_name;
    std::string m_current;
};

// Sends its messages one by one, stops after the last reply.
class ClientDispatcher : public NP::Dispatcher {
public:
    // Members are initialized in declaration order, so m_outgoing is filled before m_expected
    // takes its size. Moving m_expected above it in the class would read an unbuilt deque.
    ClientDispatcher(std::string name, std::deque<std::string> outgoing)
        : m_name(std::move(name)), m_outgoing(std::move(outgoing)), m_expected(m_outgoing.size()) {}
    std::vector<std::string> replies;
    // One entry for each OnData call, length and last flag, so tests can check how a reply was
    // split.
    std::vector<std::pair<size_t, bool>> chunks;
    std::vector<Logged> logs;
    uint32_t idleMs = 30000;
    // Runs inside GetOutgoing before the message is handed over, which lets a test hold the client
    // back just ahead of its write.
    std::function<void()> beforeSend;

    void OnData(const char* bytes, size_t length, bool last) override {
        chunks.emplace_back(length, last);
        m_current.append(bytes, length);
        if (last) {
            replies.push_back(m_current);
            m_current.clear();
        }
    }
    void GetOutgoing(std::string& out) override {
        if (beforeSend) beforeSend();
        out = m_outgoing.front();
        m_outgoing.pop_front();
    }
    // The second condition protects GetOutgoing, which calls front() without a check of its own.
    // With two messages the loop goes on after the first reply (1 < 2, one left) and ends after
    // the second (2 < 2 is false).
    bool KeepRunning() override { return replies.size() < m_expected && !m_outgoing.empty(); }
    std::string GetName() override { return m_name; }
    void Log(const char* format, const char*, int error) override { logs.push_back({format, error}); }
    uint32_t GetIdleTimeoutMs() override { return idleMs; }

private:
    std::string m_name;
    std::deque<std::string> m_outgoing;
    size_t m_expected;
    std::string m_current;
};

class NamedPipeTest : public ::testing::Test {
protected:
    void StartServer(const std::string& name) {
        m_server = std::make_unique<ServerDispatcher>(name);
        ASSERT_TRUE(NP::StartServerThread(m_server.get(), &m_thread));
        // Ready once a connection goes through (the server drops it unused).
        sockaddr_un address;
        socklen_t length;
        ASSERT_TRUE(NP::Detail::MakeAddress(name, &address, &length));
        // Bounded, so a server that never comes up fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // A new socket for each attempt, because POSIX leaves a socket's state unspecified
            // after a failed connect.
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
            close(fd);
            if (up) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe server did not come up";
            std::this_thread::yield();
        }
    }
    // The flag must be cleared before the join, or the server thread would go on and the join
    // would not return. The result is read while the handle is still held, and the null pointer
    // afterwards keeps TearDown from stopping the server twice.
    int StopServer() {
        m_server->running = false;
        Valdrex::Thread::Join(m_thread);
        const int result = m_thread->result.load();
        Valdrex::Thread::Release(m_thread);
        m_thread = nullptr;
        return result;
    }
    // Covers tests that leave the server running or stop early at a failed assertion, so the
    // thread is joined before the dispatcher it uses is destroyed.
    void TearDown() override {
        if (m_thread) StopServer();
    }
    std::string Name() const { return m_dir.path() + "/agent.1119.pipe"; }

    Testing::TempDir m_dir;
    std::unique_ptr<ServerDispatcher> m_server;
    Valdrex::Thread::ThreadHandle* m_thread = nullptr;
};

TEST_F(NamedPipeTest, LargeReplyArrivesInFullChunksAndServerCleansUp) {
    StartServer(Name());
    struct stat info;
    ASSERT_EQ(stat(Name().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask leaves the permission bits: read and write for the owner, nothing for group and
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ClientDispatcher client(Name(), {"big", "small"});
    EXPECT_EQ(NP::RunClient(&client), 0);
    EXPECT_TRUE(client.logs.empty());
    // The 20000 bytes come as one full piece of 16384 and the remaining 3616, flagged last;
    // "re:small" is 8 bytes and fits in one.
    EXPECT_EQ(client.chunks, (std::vector<std::pair<size_t, bool>>{{16384, false}, {3616, true}, {8, true}}));
    EXPECT_EQ(client.replies.at(1), "re:small");

    EXPECT_EQ(StopServer(), 0);
    EXPECT_EQ(m_server->messages, (std::vector<std::string>{"big", "small"}));
    EXPECT_NE(stat(Name().c_str(), &info), 0);  // no socket file left behind
}

TEST_F(NamedPipeTest, TwoClientsAtOnceGetTheirOwnReplies) {
    StartServer(Name());
    ClientDispatcher a(Name(), {"a1", "a2"});
    ClientDispatcher b(Name(), {"b1", "b2"});
    std::thread ta([&] { EXPECT_EQ(NP::RunClient(&a), 0); });
    std::thread tb([&] { EXPECT_EQ(NP::RunClient(&b), 0); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.replies, (std::vector<std::string>{"re:a1", "re:a2"}));
    EXPECT_EQ(b.replies, (std::vector<std::string>{"re:b1", "re:b2"}));
    EXPECT_EQ(StopServer(), 0);
    // Just the count is checked, because the two clients' messages may reach the server in any
    // order.
    EXPECT_EQ(m_server->messages.size(), 4u);
}

TEST_F(NamedPipeTest, ClientThatNeedNotRunConnectsSendsNothingAndSucceeds) {
    StartServer(Name());
    // With no messages KeepRunning is false from the start, so front() is not called on the empty
    // queue.
    ClientDispatcher idle(Name(), {});
    EXPECT_EQ(NP::RunClient(&idle), 0);
    EXPECT_EQ(StopServer(), 0);
    EXPECT_TRUE(m_server->messages.empty());
}

TEST_F(NamedPipeTest, OldFileIsReplacedOnlyWhenItIsASocket) {
    { std::ofstream(Name()) << "keep me"; }
    ServerDispatcher refused(Name());
    // Called directly on the test thread, since a refused path must make it return at once and not
    // start serving.
    EXPECT_EQ(NP::RunServer(&refused), -1);
    ASSERT_EQ(refused.logs.size(), 1u);
    EXPECT_EQ(refused.logs[0].format, "Error creating pipe (%s). Errno: %d\n");
    std::ifstream kept(Name());
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");

    // A socket left by an earlier run is replaced.
    const std::string stale = m_dir.path() + "/stale.pipe";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    socklen_t length;
    ASSERT_TRUE(NP::Detail::MakeAddress(stale, &address, &length));
    // bind creates the socket file and close does not remove it, which leaves the stale file this
    // case needs.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    close(fd);
    StartServer(stale);
    ClientDispatcher client(stale, {"hi"});
    EXPECT_EQ(NP::RunClient(&client), 0);
    EXPECT_EQ(client.replies, std::vector<std::string>{"re:hi"});
}

TEST_F(NamedPipeTest, LongNamesAreCutTo103Characters) {
    const std::string name = m_dir.path() + "/" + std::string(150, 'n');
    StartServer(name);
    struct stat info;
    // The file exists under the first 103 characters of the path. The client below is given the
    // full name and still gets through, so both sides must cut it alike.
    EXPECT_EQ(stat(name.substr(0, 103).c_str(), &info), 0);
    ClientDispatcher client(name, {"x"});
    EXPECT_EQ(NP::RunClient(&client), 0);
    EXPECT_EQ(client.replies, std::vector<std::string>{"re:x"});
}

// A one-shot peer on the pipe path that does what the test says with the
// accepted connection.
class RawPeer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    RawPeer(const std::string& name, std::function<void(int)> onClient) {
        m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address;
        socklen_t length;
        NP::Detail::MakeAddress(name, &address, &length);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        listen(m_fd, 1);
        m_thread = std::thread([this, onClient] {
            int client = accept(m_fd, nullptr, nullptr);
            onClient(client);
            close(client);
        });
    }
    // The join comes first because the thread still uses m_fd in accept. It waits until a client
    // has connected, so a test must run one while the peer is in scope.
    ~RawPeer() {
        m_thread.join();
        close(m_fd);
    }

private:
    int m_fd;
    std::thread m_thread;
};

TEST_F(NamedPipeTest, ClientFailuresEndTheLoopWithMinusOne) {
    // Nobody listens.
    ClientDispatcher nobody(Name(), {"x"});
    EXPECT_EQ(NP::RunClient(&nobody), -1);
    ASSERT_EQ(nobody.logs.size(), 1u);
    EXPECT_EQ(nobody.logs[0].format, "Error connecting pipe (%s). Errno: %d\n");
    // The socket file was not created, so connect reports a missing path and not a refused
    // connection.
    EXPECT_EQ(nobody.logs[0].error, ENOENT);

    struct Case {
        const char* name;
        std::function<void(int)> peer;
        const char* format;
    } cases[] = {
        {"disconnect", [](int fd) { char b[16]; recv(fd, b, sizeof b, 0); }, "Pipe (%s) disconnected. Errno: %d\n"},
        {"cut reply",
         [](int fd) {
             char b[16];
             recv(fd, b, sizeof b, 0);
             // Announces 100 bytes but sends 4 before the connection closes, so the client loses
             // its peer in mid-reply.
             uint32_t length = 100;
             send(fd, &length, sizeof length, 0);
             send(fd, "part", 4, 0);
         },
         "Pipe (%s) disconnected. Errno: %d\n"},
        {"silent", [](int fd) { char b[16]; recv(fd, b, sizeof b, 0); recv(fd, b, sizeof b, 0); },
         "Error reading from pipe (%s). Errno: %d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = m_dir.path() + "/" + c.name;
        ClientDispatcher client(name, {"x"});
        // The silent case ends when the idle timeout expires; with the default of 30000 it would
        // hold up the test for half a minute.
        client.idleMs = 100;
        {
            RawPeer peer(name, c.peer);
            EXPECT_EQ(NP::RunClient(&client), -1);
        }
        ASSERT_EQ(client.logs.size(), 1u);
        EXPECT_EQ(client.logs[0].format, c.format);
        EXPECT_TRUE(client.replies.empty());
    }
}

TEST_F(NamedPipeTest, AReplyLengthPastTheBoundIsRefusedBeforeItsBytes) {
    // The peer means it: it sends every byte it announced. Up to the bound
    // the reply is delivered, one byte more fails the loop unread.
    for (const uint32_t length : {NP::kMaxReplyBytes, NP::kMaxReplyBytes + 1}) {
        SCOPED_TRACE(length);
        const std::string name = m_dir.path() + "/bound" + std::to_string(length);
        ClientDispatcher client(name, {"x"});
        {
            RawPeer peer(name, [length](int fd) {
                char b[16];
                recv(fd, b, sizeof b, 0);
                // The client may close as soon as it has seen the length. Without MSG_NOSIGNAL the
                // peer's next send could then raise SIGPIPE and end the whole test process.
                send(fd, &length, sizeof length, MSG_NOSIGNAL);
                const std::string body(length, 'r');
                send(fd, body.data(), body.size(), MSG_NOSIGNAL);
            });
            const int result = NP::RunClient(&client);
            if (length <= NP::kMaxReplyBytes) {
                EXPECT_EQ(result, 0);
                ASSERT_EQ(client.replies.size(), 1u);
                EXPECT_EQ(client.replies[0].size(), length);
            } else {
                EXPECT_EQ(result, -1);
                // No OnData call at all shows that the reply was turned down on its length alone.
                EXPECT_TRUE(client.chunks.empty());
                ASSERT_EQ(client.logs.size(), 1u);
                EXPECT_EQ(client.logs[0].format, "Reply on pipe (%s) is too long. Errno: %d\n");
                EXPECT_EQ(client.logs[0].error, EMSGSIZE);
            }
        }
    }
}

TEST_F(NamedPipeTest, WritingToAClosedPeerReportsInsteadOfRaisingSigpipe) {
    std::promise<void> closed;
    std::future<void> peerClosed = closed.get_future();
    ClientDispatcher client(Name(), {"x"});
    // Holds the write until the peer has shut the connection down, so the failure is bound to
    // appear in the write and not in the later read. It relies on the client connecting before it
    // asks for its message; otherwise both sides would wait for each other.
    client.beforeSend = [&] { peerClosed.wait(); };
    {
        RawPeer peer(Name(), [&](int fd) {
            shutdown(fd, SHUT_RDWR);
            closed.set_value();
        });
        EXPECT_EQ(NP::RunClient(&client), -1);
    }
    ASSERT_EQ(client.logs.size(), 1u);
    EXPECT_EQ(client.logs[0].format, "Error writing to pipe (%s). Errno: %d\n");
    EXPECT_EQ(client.logs[0].error, EPIPE);
}

TEST(NamedPipePeer, OnlyAPeerOfTheGivenUserPasses) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of a socketpair are made by this process, so the peer's user is the caller's own,
    // and the next user id must not match.
    EXPECT_TRUE(NP::Detail::PeerIsUser(pair[0], getuid()));
    EXPECT_FALSE(NP::Detail::PeerIsUser(pair[0], getuid() + 1));
    close(pair[0]);
    close(pair[1]);
    int plain = socket(AF_UNIX, SOCK_STREAM, 0);  // not connected: no peer at all
    EXPECT_FALSE(NP::Detail::PeerIsUser(plain, getuid()));
    close(plain);
}

}  // namespace
