/*
 * Keeps a snapshot of the installed products, read from their registry records on a background
 * thread. A caller asks with start(), blocks in waitIdle() if it needs the fresh answer, and
 * copies the snapshot with getResult(). A round of the thread first turns old packages into
 * records, if asked to, and then reads the records, so what the first half writes is already in
 * the snapshot that the second half publishes. Requests, state flags and snapshot meet under
 * m_mutex, which is not held during the slow work.
 */
#include "service/pipeline/installedsoftwaresearcher.h"

#include "base/vkconstants.h"
#include "base/vklogger.h"
#include "base/vkregistry.h"

namespace vks {

namespace {

namespace c = vks::constants;

// Guards only the pointer; the searcher's own data has m_mutex. destroyInstance() deletes while
// holding it, so a getInstance() that comes meanwhile waits and then gets a new searcher with an
// empty result.
std::mutex g_instanceMutex;
InstalledSoftwareSearcher* g_instance = nullptr;

bool isTrimmed(char16_t ch) { return ch == u' ' || ch < 0x20; }

}  // namespace

InstalledSoftwareSearcher* InstalledSoftwareSearcher::getInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instance == nullptr) g_instance = new InstalledSoftwareSearcher();
    return g_instance;
}

void InstalledSoftwareSearcher::destroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

// The thread works on the members and runs this class's executeThread(), so it has to end here; in
// the base destructor both would already be gone.
InstalledSoftwareSearcher::~InstalledSoftwareSearcher() { terminateThread(true, kInfinite); }

const std::vector<LegacyProduct>& InstalledSoftwareSearcher::legacyTable() {
    // Two packages of the first generation installed the same product.
    static const std::vector<LegacyProduct> table = {
        {u"{3F2A6C1E-8B47-4D2A-9E51-0C7D4B9A1F21}", "vks-pruefer", u"VKSPruefer", u"VKS Prüfer"},
        {u"{A7D05B93-2C61-4E8F-B4A2-61E9C3D7058B}", "vks-pruefer-classic", u"VKSPruefer",
         u"VKS Prüfer"},
        {u"{5C8E1F47-9A3B-4B6D-8E20-D4F7A1B2C9E6}", "vks-viewer", u"VKSViewer", u"VKS Viewer"},
    };
    return table;
}

// flush() closes a part at each dot and once more after the loop, since the last part has no dot
// behind it. In "1.00.5 " the parts become "1", "0" and "5 ", and the final trim drops the blank.
VKString InstalledSoftwareSearcher::normalizeLegacyVersion(const VKString& text) {
    std::u16string out;
    std::u16string part;
    bool first = true;
    auto flush = [&] {
        std::size_t i = 0;
        while (i < part.size() && (isTrimmed(part[i]) || part[i] == u'0')) ++i;
        if (!first) out += u'.';
        // A part of nothing but zeros or blanks becomes a single 0, while an empty part adds only
        // its dot: "1..2" stays "1..2".
        if (i == part.size() && !part.empty()) {
            out += u'0';
        } else {
            for (; i < part.size(); ++i) out += part[i];
        }
        first = false;
        part.clear();
    };
    for (std::size_t i = 0; i < text.length(); ++i) {
        const char16_t ch = text.at(i);
        if (ch == u'.') {
            flush();
        } else {
            part += ch;
        }
    }
    flush();
    while (!out.empty() && (isTrimmed(out.back()) || out.back() == u'.')) out.pop_back();
    return VKString(out);
}

// The epoch ends at the first colon and the revision starts at the last dash, so "1:2.0-rc1-3"
// gives "2.0-rc1".
VKString InstalledSoftwareSearcher::upstreamVersion(const VKString& text) {
    std::u16string v(text.c_str(), text.length());
    const std::size_t colon = v.find(u':');
    if (colon != std::u16string::npos) v.erase(0, colon + 1);
    const std::size_t dash = v.rfind(u'-');
    if (dash != std::u16string::npos) v.erase(dash);
    return VKString(v);
}

void InstalledSoftwareSearcher::start(bool searchOld) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            m_again = true;
            // Joined with OR, so a plain request cannot cancel a legacy search that is still due.
            m_searchOld = m_searchOld || searchOld;
            return;
        }
        m_running = true;
        m_again = false;
        m_searchOld = searchOld;
    }
    // Runs without the lock, as waiting for the old thread can take time. m_running is already
    // set, so another caller meanwhile only leaves its request in m_again.
    bool started = VKThread::start(PriorityNormal);
    if (!started && isRunning()) {
        // The previous search has published its result and is about to end.
        waitForExit(kInfinite);
        started = VKThread::start(PriorityNormal);
    }
    // Without this reset waitIdle() would block forever. The caller is not told, and getResult()
    // goes on giving the previous snapshot.
    if (!started) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_idle.notify_all();
    }
}

bool InstalledSoftwareSearcher::isIdle() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_running;
}

void InstalledSoftwareSearcher::waitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_running; });
}

void InstalledSoftwareSearcher::getResult(InstalledProgramMap& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_result;
}

uint32_t InstalledSoftwareSearcher::executeThread() {
    for (;;) {
        bool searchOld = false;
        {
            // The flag is taken and cleared in one step, so a legacy request that comes during the
            // search sets it afresh for the next round.
            std::lock_guard<std::mutex> lock(m_mutex);
            searchOld = m_searchOld;
            m_searchOld = false;
        }
        if (searchOld) runLegacySearch();
        InstalledProgramMap found = readRecords();
        // Held to the end of the round: publishing the result and clearing m_running are one step
        // for other threads, so whoever finds the searcher idle also finds this result. With
        // m_again set the searcher stays busy, and the continue releases the lock before the next
        // round.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = std::move(found);
        if (m_again) {
            m_again = false;
            continue;
        }
        m_running = false;
        m_idle.notify_all();
        return 0;
    }
}

void InstalledSoftwareSearcher::runLegacySearch() {
    for (const LegacyProduct& product : legacyTable()) {
        const std::optional<LegacyPackageInfo> info = queryLegacyPackage(product.package);
        // A package that is not installed is passed over; a record written for it earlier stays.
        if (!info) continue;
        VKRegistry key;
        if (!key.create(c::kInstalledProgramsKey) || !key.createSubKey(product.upgradeCode))
            continue;
        // Epoch and revision go first, then the zeros: "1:02.01.0030-2" becomes "02.01.0030" and
        // then "2.1.30". The first failed write skips the values after it, and the loop still goes
        // on to the next product.
        const bool ok = key.writeString(c::kValueOsteroName, product.osteroName) &&
                        key.writeString(c::kValueDisplayName, product.displayName) &&
                        key.writeString(c::kValueInstallLocation, info->installLocation) &&
                        key.writeString(c::kValueInstallVersion,
                                        normalizeLegacyVersion(upstreamVersion(info->version))) &&
                        key.writeDWORD(c::kValueIsDevVersion, 0);
        if (!ok)
            logf(LOG_ERROR, u"InstalledSoftwareSearcher: the record of \"%1\" cannot be written",
                 product.osteroName);
    }
}

InstalledProgramMap InstalledSoftwareSearcher::readRecords() {
    InstalledProgramMap out;
    VKRegistry key;
    if (!key.create(c::kInstalledProgramsKey)) return out;
    for (const VKString& name : key.enumSubKeys()) {
        VKRegistry record;
        if (!record.open(VKString(c::kInstalledProgramsKey) + u"\\" + name)) continue;
        InstalledProgram program;
        program.OsteroName = record.readString(c::kValueOsteroName, VKString());
        program.installedVersion =
            VKVersion(record.readString(c::kValueInstallVersion, VKString()));
        program.DisplayName = record.readString(c::kValueDisplayName, VKString());
        program.isDevVersion = record.readDWORD(c::kValueIsDevVersion, 0) != 0;
        program.InstallLocation = record.readString(c::kValueInstallLocation, VKString());
        // The map is keyed by product name, so of two records with the same name, as the two
        // VKSPruefer packages can leave, the one enumerated last remains.
        out[program.OsteroName] = program;
    }
    return out;
}

}  // namespace vks
