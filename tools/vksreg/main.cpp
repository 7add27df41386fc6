// vksreg: reads and changes the VKS registry from the command line (admins, installers, tests).

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/inotify_watch.h"
#include "base/platform/registry_casefold.h"
#include "base/platform/registry_store.h"

namespace {

using namespace vks::regstore;

// Scripts rely on these numbers, and the EXIT STATUS section of kHelp repeats them, so change both
// together. Registry codes such as kNotFound are a separate set; exitCodeFor() translates them.
constexpr int kExitOk = 0;
constexpr int kExitMissing = 1;
constexpr int kExitUsage = 2;  // also: no permission
constexpr int kExitFailed = 3;
constexpr int kExitTimeout = 4;

// A raw string, so backslashes stand as the user sees them. The text starts right behind the
// opening parenthesis to avoid an empty first line.
constexpr const char* kHelp = R"HELP(NAME
    vksreg - read and change the VKS registry

SYNOPSIS
    vksreg [--hkcu] get KEY NAME
    vksreg [--hkcu] set KEY NAME --string TEXT
    vksreg [--hkcu] set KEY NAME --dword NUMBER
    vksreg [--hkcu] delete KEY [NAME]
    vksreg [--hkcu] list KEY
    vksreg [--hkcu] export KEY
    vksreg [--hkcu] wait KEY [--subtree] [--timeout MS]
    vksreg --help

DESCRIPTION
    The VKS Update Service keeps all of its settings and state in a registry: a tree of keys,
    each holding named values of type REG_SZ (text) or REG_DWORD (unsigned 32-bit number).
    vksreg reads, writes, deletes, lists, exports and watches keys and values of that tree.
    Key and value names ignore case and keep the case they were created with.

    KEY is a path of key names separated by backslashes below HKEY_LOCAL_MACHINE, for example
    SOFTWARE\Veskaro\VKSUpdateService\XmlRpc. A leading HKLM\ or HKEY_LOCAL_MACHINE\ is
    accepted; a leading HKCU\ or HKEY_CURRENT_USER\ selects the per-user tree like --hkcu.
    Remember to quote backslashes for the shell. An empty NAME ("") is the key's unnamed
    default value.

COMMANDS
    get KEY NAME
        Prints the value alone on one line: the text of a REG_SZ value, or a REG_DWORD value
        in decimal.

    set KEY NAME --string TEXT | --dword NUMBER
        Writes the value, creating KEY and any missing keys above it. TEXT must be UTF-8.
        NUMBER is decimal or hexadecimal with a 0x prefix, from 0 to 4294967295. The write is
        atomic: readers see the old or the new value, never a part of it.

    delete KEY [NAME]
        With NAME, deletes that value. Without NAME, deletes KEY with all its subkeys and
        values. A whole tree (HKLM or HKCU itself) is never deleted.

    list KEY
        Prints the direct subkeys of KEY, one per line with a trailing backslash, then its
        values, one per line as NAME, TYPE and DATA separated by tabs (the default value is
        shown as "(Default)").

    export KEY
        Prints KEY and everything below it as text: each key as a line [\HIVE\PATH], followed
        by its values as "NAME"="TEXT" or "NAME"=dword:HHHHHHHH (eight hexadecimal digits),
        then a blank line. Inside quotes a backslash, a double quote, a newline, a carriage
        return, a tab and a zero character are written as \\, \", \n, \r, \t and \0, other
        control characters as \xHH. The default value is written as @.

    wait KEY [--subtree] [--timeout MS]
        Prints "watching" once the watch is in place, then waits until KEY changes (a value
        written or deleted, a subkey created, renamed or deleted; with --subtree anything at
        any depth below KEY) and exits. Changes that follow each other closely are reported
        as one. With --timeout it gives up after MS milliseconds.

OPTIONS
    --hkcu
        Work on the per-user tree (HKEY_CURRENT_USER) instead of HKEY_LOCAL_MACHINE.
    -h, --help
        Print this text and exit.

FILES
    /var/lib/vks/registry/HKLM
        HKEY_LOCAL_MACHINE. Written by the service (root); readable by every user.
    $XDG_CONFIG_HOME/vks/registry/HKCU (default ~/.config/vks/registry/HKCU)
        HKEY_CURRENT_USER of the calling user.

    Each key is a directory and each value a file in it; use vksreg rather than editing
    them by hand.

ENVIRONMENT
    VKS_REGISTRY_ROOT
        When set, both trees live below this folder instead: $VKS_REGISTRY_ROOT/HKLM and
        $VKS_REGISTRY_ROOT/HKCU. Tests and demonstrations use it to keep a registry of their
        own.

EXIT STATUS
    0   success (for wait: a change was seen)
    1   the key or value does not exist
    2   bad usage, or no permission for the operation
    3   any other failure, for example a damaged value file or an I/O error
    4   wait: the time-out passed without a change

EXAMPLES
    vksreg get 'SOFTWARE\Veskaro\VKSUpdateService\XmlRpc' Port
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService' devOptions --dword 1
    vksreg set 'SOFTWARE\Veskaro\VKSUpdateService\Connection' Adress --string localhost
    vksreg delete 'SOFTWARE\Veskaro\VKSUpdateService\QueuedPrograms\Demo'
    vksreg export 'HKLM\SOFTWARE\Veskaro'
    vksreg --hkcu get 'SOFTWARE\Veskaro\VKSUpdateService' Language
)HELP";

// Returns the exit code after printing so that a caller can report and leave in one statement.
// stderr keeps stdout free for data.
int usage(const std::string& message) {
    std::fprintf(stderr, "vksreg: %s\nTry 'vksreg --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Takes registry codes, not exit codes. Call it only for a failure: kOk has no case and would read
// as an input/output error.
const char* describe(int code) {
    switch (code) {
        case kNotFound:
            return "not found";
        case kAccessDenied:
            return "access denied (the registry belongs to its owner; run as root to change it)";
        case kInvalidParameter:
            return "invalid name";
        case kNameTooLong:
            return "name too long";
        case kDirNotEmpty:
            return "the key still has subkeys";
        case kRegistryCorrupt:
            return "the stored data are damaged";
        case kKeyDeleted:
            return "the key was deleted meanwhile";
        default:
            return "input/output error";
    }
}

// A key deleted while in use counts as missing, like one that was never there. Damaged data,
// remaining subkeys and codes without a case give kExitFailed.
int exitCodeFor(int code) {
    switch (code) {
        case kOk:
            return kExitOk;
        case kNotFound:
        case kKeyDeleted:
            return kExitMissing;
        case kAccessDenied:
        case kInvalidParameter:
        case kNameTooLong:
            return kExitUsage;
        default:
            return kExitFailed;
    }
}

// A parsed KEY: the tree and the path below it, without the hive prefix. An empty path is the root
// of the tree, which cmdSet() refuses and cmdDelete() accepts only together with a value name.
struct Target {
    Hive hive = Hive::LocalMachine;
    std::string path;

    std::string text() const {
        std::string out = "\\";
        out += hiveName(hive);
        if (!path.empty()) {
            out += '\\';
            out += path;
        }
        return out;
    }
};

// Turns a registry code into a printed message and an exit code. The result of openKey() has
// already been through here and must not be passed in again.
int fail(int code, const std::string& what) {
    std::fprintf(stderr, "vksreg: %s: %s\n", what.c_str(), describe(code));
    return exitCodeFor(code);
}

// Strips an optional hive prefix from KEY. Returns false on a conflict with --hkcu.
bool parseKey(std::string_view key, bool hkcu, Target& out) {
    out.hive = hkcu ? Hive::CurrentUser : Hive::LocalMachine;
    // One leading backslash is dropped, so the form \HKLM\SOFTWARE works as KEY too.
    if (!key.empty() && key.front() == '\\') {
        key.remove_prefix(1);
    }
    struct Prefix {
        std::string_view name;
        Hive hive;
    };
    static constexpr Prefix kPrefixes[] = {{"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
                                           {"HKLM", Hive::LocalMachine},
                                           {"HKEY_CURRENT_USER", Hive::CurrentUser},
                                           {"HKCU", Hive::CurrentUser}};
    for (const auto& prefix : kPrefixes) {
        // The whole first component is compared, so a key called HKLMX is not taken for HKLM.
        // Without a backslash find() gives npos and substr() takes all of KEY, which lets a bare
        // HKLM name the root.
        const std::string_view head = key.substr(0, key.find('\\'));
        if (equalsIgnoreCase(head, prefix.name)) {
            if (hkcu && prefix.hive != Hive::CurrentUser) {
                return false;
            }
            out.hive = prefix.hive;
            // HKLM\SOFTWARE loses its head, then the separator, and leaves SOFTWARE. A bare HKLM
            // is empty after the first step, and removing a character from an empty view is
            // undefined, hence the check.
            key.remove_prefix(head.size());
            if (!key.empty()) {
                key.remove_prefix(1);
            }
            break;
        }
    }
    out.path.assign(key);
    return true;
}

// Returns an exit code, not a registry code. A failure has been printed by then, so callers just
// pass the result on.
int openKey(const Target& target, uint32_t access, bool create, Key& key) {
    const int rc = Key::open(target.hive, nullptr, target.path, access, create, key);
    if (rc != kOk) {
        return fail(rc, "key " + target.text());
    }
    return kExitOk;
}

// Runs the text through the store's own encoder and decoder, so it accepts what decodeValue() can
// read back and needs no UTF-8 rules of its own.
bool isValidUtf8(std::string_view text) {
    Value probe;
    return decodeValue(encodeValue(Value{ValueType::String, std::string(text), 0}), probe) == kOk;
}

// Accepts a number only if it fills the whole text. For an unsigned type from_chars takes neither
// a sign nor leading blanks, so "-1", "+1" and " 1" give no value.
std::optional<uint32_t> parseDword(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short for this branch and stays decimal, where parsing stops at the x and
    // the text is rejected. 0x10 loses its prefix and is read as 10 in base 16, giving 16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // ec catches text without digits and values beyond 32 bits, such as 4294967296. The end
    // pointer catches leftovers, as in "12ab", where parsing stops after the 2.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Works byte by byte. Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters stay
// whole.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be escaped as control characters. Byte 0x1B becomes \x1B.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Writes by length, so zero characters inside a text reach stdout; printf with %s would stop at
// the first one.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int cmdGet(const Target& target, const std::string& name) {
    Key key;
    if (int rc = openKey(target, kKeyQueryValue, false, key); rc != kExitOk) {
        return rc;
    }
    Value value;
    if (int rc = key.readValue(name, value); rc != kOk) {
        return fail(rc, "value \"" + name + "\" in " + target.text());
    }
    if (value.type == ValueType::DWord) {
        std::printf("%u\n", value.dword);
    } else {
        // The text goes out as stored, without the escapes of quoted(), so a line break in the
        // value also breaks the output line.
        writeOut(value.text);
        writeOut("\n");
    }
    return kExitOk;
}

int cmdSet(const Target& target, const std::string& name, const Value& value) {
    // Must come before the open below, which asks for the key to be created.
    if (target.path.empty()) {
        return usage("values are not stored in the root of a tree; name a key");
    }
    Key key;
    if (int rc = openKey(target, kKeySetValue | kKeyCreateSubKey, true, key); rc != kExitOk) {
        return rc;
    }
    if (int rc = key.writeValue(name, value); rc != kOk) {
        return fail(rc, "value \"" + name + "\" in " + target.text());
    }
    return kExitOk;
}

// The optional separates two very different requests: no name deletes the key with everything
// below it, while a present but empty name deletes only the default value. Treating an empty name
// as none would turn the second into the first.
int cmdDelete(const Target& target, const std::optional<std::string>& name) {
    if (!name && target.path.empty()) {
        return usage("refusing to delete a whole tree; name a key below it");
    }
    Key key;
    const uint32_t access = name ? kKeySetValue | kKeyQueryValue : kDelete | kKeyRead;
    if (int rc = openKey(target, access, false, key); rc != kExitOk) {
        return rc;
    }
    if (name) {
        if (int rc = key.deleteValue(*name); rc != kOk) {
            return fail(rc, "value \"" + *name + "\" in " + target.text());
        }
        return kExitOk;
    }
    if (int rc = key.deleteTree(); rc != kOk) {
        return fail(rc, "key " + target.text());
    }
    return kExitOk;
}

std::string valueData(const Value& value) {
    if (value.type == ValueType::DWord) {
        return std::to_string(value.dword);
    }
    return value.text;
}

int cmdList(const Target& target) {
    Key key;
    if (int rc = openKey(target, kKeyRead, false, key); rc != kExitOk) {
        return rc;
    }
    std::vector<std::string> subKeys;
    std::vector<std::string> values;
    // Both enumerations finish before anything is printed, so a failure here leaves stdout empty.
    int rc = key.enumSubKeys(subKeys);
    if (rc == kOk) {
        rc = key.enumValues(values);
    }
    if (rc != kOk) {
        return fail(rc, "key " + target.text());
    }
    int result = kExitOk;
    for (const auto& sub : subKeys) {
        writeOut(sub + "\\\n");
    }
    for (const auto& name : values) {
        Value value;
        if (int vrc = key.readValue(name, value); vrc != kOk) {
            // One unreadable value does not end the listing. It is reported on stderr, the others
            // still follow, and the last failure sets the exit status.
            result = fail(vrc, "value \"" + name + "\" in " + target.text());
            continue;
        }
        const char* type = value.type == ValueType::DWord ? "REG_DWORD" : "REG_SZ";
        writeOut((name.empty() ? std::string("(Default)") : name) + "\t" + type + "\t" +
                 valueData(value) + "\n");
    }
    return result;
}

// Prints one key, then calls itself for each subkey. Trouble travels two ways: the return value is
// a registry code that the caller still has to print, set when this key cannot be enumerated;
// result is an exit code for failures already printed and keeps the last one of the whole walk.
// Mixing them up would report an error twice or lose it.
int exportKey(const Key& key, int& result) {
    std::vector<std::string> values;
    std::vector<std::string> subKeys;
    int rc = key.enumValues(values);
    if (rc == kOk) {
        rc = key.enumSubKeys(subKeys);
    }
    if (rc != kOk) {
        return rc;
    }
    // Comes after both enumerations, so a key that cannot be enumerated leaves no header without
    // contents.
    writeOut("[" + key.pathText() + "]\n");
    for (const auto& name : values) {
        Value value;
        if (int vrc = key.readValue(name, value); vrc != kOk) {
            result = fail(vrc, "value \"" + name + "\" in " + key.pathText());
            continue;
        }
        // The default value is a bare @, while a value really named @ comes out in quotes, so the
        // two stay distinct.
        std::string line = name.empty() ? std::string("@") : quoted(name);
        if (value.type == ValueType::DWord) {
            char buf[16];
            // Padded to eight digits: 255 gives dword:000000ff.
            std::snprintf(buf, sizeof buf, "%08x", value.dword);
            line += std::string("=dword:") + buf;
        } else {
            line += "=" + quoted(value.text);
        }
        writeOut(line + "\n");
    }
    writeOut("\n");
    for (const auto& sub : subKeys) {
        Key child;
        // Opened by its single name relative to the parent. Each level's Key object lives until
        // its subtree is printed, so their number grows with the depth of the tree.
        int crc = Key::open(key.hive(), &key, sub, kKeyRead, false, child);
        if (crc == kOk) {
            crc = exportKey(child, result);
        }
        if (crc != kOk && crc != kNotFound) {  // a subkey deleted meanwhile is no error
            result = fail(crc, "key " + key.pathText() + "\\" + sub);
        }
    }
    return kOk;
}

int cmdExport(const Target& target) {
    Key key;
    if (int rc = openKey(target, kKeyRead, false, key); rc != kExitOk) {
        return rc;
    }
    int result = kExitOk;
    if (int rc = exportKey(key, result); rc != kOk) {
        return fail(rc, "key " + target.text());
    }
    return result;
}

int cmdWait(const Target& target, bool subtree, std::optional<uint32_t> timeoutMs) {
    Key key;
    if (int rc = openKey(target, kKeyNotify, false, key); rc != kExitOk) {
        return rc;
    }
    TreeWatch watch;
    // start() gives an errno value, not a registry code, so strerror() explains it here instead of
    // fail().
    if (int err = watch.start(key.fd(), subtree); err != 0) {
        std::fprintf(stderr, "vksreg: cannot watch %s: %s\n", target.text().c_str(),
                     std::strerror(err));
        return kExitFailed;
    }
    // Stays -1 without --timeout, and wait() then gets no timer.
    int timer = -1;
    if (timeoutMs) {
        timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        itimerspec spec{};
        // 1500 ms become 1 s and 500000000 ns; timerfd_settime() refuses a tv_nsec of a full
        // second or more. it_interval stays zero, so the timer fires once.
        spec.it_value.tv_sec = *timeoutMs / 1000;
        spec.it_value.tv_nsec = static_cast<long>(*timeoutMs % 1000) * 1000000L;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
            spec.it_value.tv_nsec = 1;  // zero would disarm the timer
        }
        if (timer < 0 || ::timerfd_settime(timer, 0, &spec, nullptr) != 0) {
            std::fprintf(stderr, "vksreg: cannot set the time-out: %s\n", std::strerror(errno));
            return kExitFailed;
        }
    }
    // Tells a script that it may now make its change, so this must come after start() has
    // succeeded. Without the flush the line would sit in the buffer during the wait when stdout is
    // a pipe.
    std::printf("watching\n");
    std::fflush(stdout);
    const TreeWatch::Result result = watch.wait(timer);
    if (timer >= 0) {
        ::close(timer);
    }
    switch (result) {
        case TreeWatch::Result::Changed:
        case TreeWatch::Result::Gone:
            return kExitOk;
        // *timeoutMs is read unchecked, so this result must come only from the timer, which exists
        // only when a time-out was given.
        case TreeWatch::Result::Stopped:
            std::fprintf(stderr, "vksreg: no change of %s within %u ms\n", target.text().c_str(),
                         *timeoutMs);
            return kExitTimeout;
        case TreeWatch::Result::Failed:
            break;
    }
    std::fprintf(stderr, "vksreg: watching %s failed\n", target.text().c_str());
    return kExitFailed;
}

// Sorts the arguments into options and positionals, checks what the commands have in common, then
// picks the command. Options may stand anywhere, and a repeated one keeps its last value. args[0]
// is the command, args[1] KEY and args[2] NAME.
int run(int argc, char** argv) {
    bool hkcu = false;
    bool subtree = false;
    std::optional<std::string> stringValue;
    std::optional<std::string> dwordText;
    std::optional<std::string> timeoutText;
    std::vector<std::string> args;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the following argument whatever it looks like, so --string -x stores "-x", and
        // moves i past it. If there is none, the message is printed here and the caller only
        // returns kExitUsage.
        auto next = [&](const char* option) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                usage(std::string("option ") + option + " needs an argument");
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // An empty argument has to count as positional because it names the default value. A name
        // such as -x needs "--" before it.
        if (optionsDone || arg.size() < 2 || arg[0] != '-') {
            args.emplace_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (arg == "-h" || arg == "--help") {
            writeOut(kHelp);
            return kExitOk;
        } else if (arg == "--hkcu") {
            hkcu = true;
        } else if (arg == "--subtree") {
            subtree = true;
        } else if (arg == "--string") {
            // Tests whether the optional is filled, not what it holds, so --string "" writes an
            // empty text.
            if (!(stringValue = next("--string"))) return kExitUsage;
        } else if (arg == "--dword") {
            if (!(dwordText = next("--dword"))) return kExitUsage;
        } else if (arg == "--timeout") {
            if (!(timeoutText = next("--timeout"))) return kExitUsage;
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }
    if (args.empty()) {
        return usage("no command given");
    }
    const std::string command = args[0];
    // The limits leave out the command itself, hence the + 1: expect(1, 2) accepts two or three
    // entries in args.
    auto expect = [&](size_t least, size_t most) {
        return args.size() >= least + 1 && args.size() <= most + 1;
    };
    const bool valueOptions = stringValue || dwordText;
    // An option the command would ignore is an error. --hkcu is not tested because it applies to
    // every command.
    if ((command != "set" && valueOptions) || (command != "wait" && (subtree || timeoutText))) {
        return usage("option not valid for '" + command + "'");
    }
    Target target;
    if (args.size() >= 2 && !parseKey(args[1], hkcu, target)) {
        return usage("--hkcu conflicts with the HKEY_LOCAL_MACHINE key " + args[1]);
    }
    if (args.size() >= 2) {
        std::vector<std::string> names;
        // Only the verdict matters; names is thrown away. A bad path is thus reported with KEY as
        // typed, before a key is opened or created.
        if (int rc = splitKeyPath(target.path, names); rc != kOk) {
            return usage("invalid key path '" + args[1] + "'");
        }
    }

    if (command == "get") {
        if (!expect(2, 2)) return usage("usage: vksreg get KEY NAME");
        return cmdGet(target, args[2]);
    }
    if (command == "set") {
        // Equal answers mean that both options or neither were given; exactly one is needed.
        if (!expect(2, 2) || stringValue.has_value() == dwordText.has_value()) {
            return usage("usage: vksreg set KEY NAME --string TEXT | --dword NUMBER");
        }
        Value value;
        if (stringValue) {
            if (!isValidUtf8(*stringValue)) {
                return usage("the text is not valid UTF-8");
            }
            value.type = ValueType::String;
            value.text = *stringValue;
        } else {
            const auto number = parseDword(*dwordText);
            if (!number) {
                return usage("'" + *dwordText + "' is no number from 0 to 4294967295");
            }
            value.type = ValueType::DWord;
            value.dword = *number;
        }
        return cmdSet(target, args[2], value);
    }
    if (command == "delete") {
        if (!expect(1, 2)) return usage("usage: vksreg delete KEY [NAME]");
        // Counts the arguments instead of looking for an empty string, so that delete KEY ""
        // reaches cmdDelete() with an empty name rather than with none.
        return cmdDelete(target,
                         args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
    if (command == "list") {
        if (!expect(1, 1)) return usage("usage: vksreg list KEY");
        return cmdList(target);
    }
    if (command == "export") {
        if (!expect(1, 1)) return usage("usage: vksreg export KEY");
        return cmdExport(target);
    }
    if (command == "wait") {
        if (!expect(1, 1)) return usage("usage: vksreg wait KEY [--subtree] [--timeout MS]");
        std::optional<uint32_t> timeout;
        if (timeoutText) {
            // Hexadecimal works here too: 0x3E8 is 1000 ms. Without --timeout the optional stays
            // empty and the wait has no limit.
            timeout = parseDword(*timeoutText);
            if (!timeout) {
                return usage("'" + *timeoutText + "' is no time-out in milliseconds");
            }
        }
        return cmdWait(target, subtree, timeout);
    }
    return usage("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
