#include "mosquitto_broker.h"

#include "mqtt_wire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VXDATA_MOSQUITTO
#define VXDATA_MOSQUITTO "/usr/sbin/mosquitto"
#endif

namespace vxstandin {

namespace {

using Clock = std::chrono::steady_clock;

const char* mosquitto_program() {
    const char* configured = VXDATA_MOSQUITTO;
    return configured[0] != '\0' ? configured : "/usr/sbin/mosquitto";
}

// mosquitto_passwd ships with the broker, in /usr/bin on Debian.
std::string passwd_program() {
    for (const char* candidate : {"/usr/bin/mosquitto_passwd", "/usr/sbin/mosquitto_passwd"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return "mosquitto_passwd";
}

// Runs a program with arguments (no shell), output discarded; its exit code
// or -1.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The links ("socket:[inode]") of the sockets listening on 127.0.0.1:port,
// read from the kernel's table of TCP sockets.
std::vector<std::string> loopback_listeners(int port) {
    char local_address[32];
    std::snprintf(local_address, sizeof local_address, "%08X:%04X",
                  static_cast<unsigned>(htonl(INADDR_LOOPBACK)), static_cast<unsigned>(port));
    const std::string kListen = "0A";
    std::vector<std::string> links;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (fields && local == local_address && state == kListen) links.push_back("socket:[" + inode + "]");
    }
    return links;
}

// Whether process pid holds one of the sockets named by links.
bool holds_any(pid_t pid, const std::vector<std::string>& links) {
    if (links.empty()) return false;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        char target[64];
        const std::string path = fd_dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        found = std::find(links.begin(), links.end(), target) != links.end();
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

const char* MosquittoBroker::default_library_user() {
    return "sdk-lang=C|sdk-version=3.0.0|sdk-arch=64|sdk-os=linux-x86_64";
}

MosquittoBroker::MosquittoBroker() {
    char pattern[] = "/tmp/vxmosquitto.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
    add_user(publisher_user_, publisher_password_);
}

MosquittoBroker::~MosquittoBroker() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(std::chrono::seconds(5));
    }
    if (!dir_.empty()) {
        for (const char* name : {"mosquitto.conf", "passwd", "mosquitto.log", "output.txt"}) {
            ::unlink((dir_ + "/" + name).c_str());
        }
        ::rmdir(dir_.c_str());
    }
}

void MosquittoBroker::add_user(const std::string& name, const std::string& password) {
    users_.emplace_back(name, password);
}

void MosquittoBroker::allow_library(const std::string& token, const std::string& user_name) {
    add_user(user_name, "bearer " + token);
}

std::string MosquittoBroker::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool MosquittoBroker::write_files() const {
    std::string passwd = dir_ + "/passwd";
    ::unlink(passwd.c_str());
    bool first = true;
    for (const auto& user : users_) {
        std::vector<std::string> argv{passwd_program(), "-b"};
        if (first) argv.push_back("-c");
        argv.insert(argv.end(), {passwd, user.first, user.second});
        if (run_program(argv) != 0) return false;
        first = false;
    }
    std::ofstream conf(dir_ + "/mosquitto.conf", std::ios::trunc);
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << passwd << "\n"
         << "persistence false\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_timestamp false\n";
    for (const std::string& type : log_types_) conf << "log_type " << type << "\n";
    for (const std::string& line : extra_config_) conf << line << "\n";
    if (::geteuid() == 0) conf << "user root\n";
    return static_cast<bool>(conf);
}

// Returns once the child has replaced itself with the broker (or died): until
// then it still holds the sockets of this process, which could be taken for
// the broker's own listener.
bool MosquittoBroker::spawn() {
    std::string conf = dir_ + "/mosquitto.conf";
    std::string output = dir_ + "/output.txt";
    const char* program = mosquitto_program();
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return false;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(exec_pipe[0]);
        ::close(exec_pipe[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out_fd >= 0) {
            ::dup2(out_fd, 1);
            ::dup2(out_fd, 2);
        }
        // The broker keeps none of this process's other descriptors. On a
        // kernel without this call it still inherits those not opened
        // close-on-exec.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execl(program, program, "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(exec_pipe[1]);
    char byte;
    while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    pid_ = pid;
    return true;
}

// Accepting means that the broker's own process holds a socket listening on
// the port: a connection that succeeds proves less, as another program may
// have taken the port between its choice and the broker's bind, and then the
// broker exits while that program answers.
bool MosquittoBroker::wait_until_accepting(std::chrono::milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited: port taken or bad configuration
            pid_ = -1;
            return false;
        }
        if (holds_any(pid_, loopback_listeners(port_))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool MosquittoBroker::start(int port) {
    if (pid_ > 0 || dir_.empty()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = port != 0 ? port : mqtt::pick_free_port();
        if (port_ == 0 || !write_files() || !spawn()) return false;
        if (wait_until_accepting(kStartBound)) return true;
        if (pid_ > 0) {  // running but not accepting: give up
            stop();
            return false;
        }
        if (port != 0) return false;  // a fixed port that is taken stays taken
    }
    return false;
}

bool MosquittoBroker::start_again() { return port_ != 0 && start(port_); }

void MosquittoBroker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(std::chrono::seconds(5));
}

void MosquittoBroker::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(std::chrono::seconds(5));
}

void MosquittoBroker::reap(std::chrono::milliseconds grace) {
    Clock::time_point deadline = Clock::now() + grace;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::string MosquittoBroker::log_text() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool MosquittoBroker::wait_for_log(const std::string& needle, size_t times,
                                   std::chrono::milliseconds timeout) const {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (count_of(log_text(), needle) >= times) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vxstandin
