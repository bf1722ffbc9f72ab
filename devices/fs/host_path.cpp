/*
 * Turns guest path strings into host paths and decides which of the two volumes a path lands on.
 * resolve_host_path makes relative names absolute through the task's current directory, then sends
 * "card" paths to resolve_card and looks the rest up below the data root. Both routes rely on
 * resolve_under, which matches one component at a time against real folder listings. The roots
 * come from g_fs, and lookups fail while it is null. Screenshot names take a separate route to a
 * folder outside the data root.
 */
#include "devices/fs/host_path.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "devices/fs/filesystem_shim.h"
#include "devices/fs/fs_cwd.h"

namespace fsys = std::filesystem;

namespace tessel {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// "System.m2" in any letter case, followed by the end or '/'.
bool starts_with_system_m2(std::string_view s) {
    constexpr std::string_view kName = "System.m2";
    if (s.size() < kName.size() || !iequals(s.substr(0, kName.size()), kName)) return false;
    // The character after the name decides: "system.M2" and "System.m2/x" match, "System.m2x" does
    // not.
    return s.size() == kName.size() || s[kName.size()] == '/';
}

// The '/'-separated components that carry a name ("" and "." carry none).
std::vector<std::string_view> name_components(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    // The bound is inclusive so that the piece after the last '/' is handled too: "a//b/" gives
    // "a", "", "b", "" and keeps "a" and "b". The returned views point into `s`, whose storage
    // must outlive them.
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view c = s.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// Lexically normal form without a trailing separator, for comparisons.
fsys::path folder_form(const fsys::path& p) {
    fsys::path n = p.lexically_normal();
    // "/a/b/" has an empty file name, so its parent "/a/b" is taken. The has_relative_path test
    // leaves a bare root such as "/" as it is.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

bool is_dir_noerr(const fsys::path& p) {
    std::error_code ec;
    const bool d = fsys::is_directory(p, ec);
    return d && !ec;
}

int classify(const fsys::path& p) {
    std::error_code ec;
    const fsys::file_status st = fsys::status(p, ec);
    // A missing path and one that cannot be examined both count as nothing usable, as do devices
    // and sockets further down.
    if (ec) return 0;
    if (fsys::is_directory(st)) return 2;
    if (fsys::is_regular_file(st)) return 1;
    return 0;
}

// The card volume: `rest` is everything after "card/" (empty for "card").
bool resolve_card(const FilesystemShim& fs, const std::string& rest, bool write, fsys::path& out) {
    const fsys::path& card = fs.microcard_root;
    if (write) {
        std::error_code ec;
        fsys::create_directories(card, ec);
        // An error from create_directories is fatal only if the folder is still absent afterwards.
        // Reads do not create the volume, so before the first write they fail at the next check.
        if (ec && !is_dir_noerr(card)) {
            std::fprintf(stderr, "[fs] ERROR: cannot create MicroCard volume %s (%s); writes will fail\n",
                         card.string().c_str(), ec.message().c_str());
            return false;
        }
    }
    if (!is_dir_noerr(card)) return false;
    if (rest.empty()) {
        out = card;
        return true;
    }
    if (!write) return resolve_under(card, rest.c_str(), out);

    // A new file keeps the name exactly as the guest wrote it; only the
    // folders above it are matched loosely, and they must already exist.
    const size_t slash = rest.rfind('/');
    // "Saves/new.dat" splits into "Saves" and "new.dat". With no '/', the folder part is empty,
    // and resolve_under then yields the card root itself.
    const std::string dir = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    fsys::path base;
    if (!resolve_under(card, dir.c_str(), base)) return false;
    // The leaf is not looked up on disk, so these checks take the place of the listing match. An
    // empty leaf comes from a path that ends in '/'.
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\\') != std::string::npos) return false;
    if (!card_name_allowed(leaf)) {
        std::fprintf(stderr, "[fs] write-mode open refused: card file name \"%s\" is not allowed\n", leaf.c_str());
        return false;
    }
    fsys::path candidate = base / leaf;
    // Last check that the joined path is still a direct child of the matched folder. Both sides go
    // through folder_form so that a trailing separator makes no difference.
    if (folder_form(candidate.parent_path()) != folder_form(base)) return false;
    out = std::move(candidate);
    return true;
}

}  // namespace

bool card_name_allowed(std::string_view leaf) {
    if (leaf.empty() || leaf.size() > kCardNameMax) return false;
    // The emptiness test above has to come first, since front() and back() need at least one
    // character. Refusing a leading dot also rules out "." and "..".
    if (leaf.front() == '.' || leaf.front() == ' ' || leaf.back() == ' ') return false;
    for (char c : leaf) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == ' ';
        if (!ok) return false;
    }
    return true;
}

bool resolve_under(const fsys::path& base, const char* rel, fsys::path& out) {
    const FilesystemShim* fs = g_fs;
    // Card lookups pass through here as well, so they too fail while data_root_ok is false.
    if (!fs || !rel || !fs->data_root_ok) return false;
    if (!is_dir_noerr(base)) return false;
    fsys::path cur = base;
    for (std::string_view comp : name_components(rel)) {
        bool found = false;
        std::error_code ec;
        fsys::directory_iterator it(cur, ec);
        // A folder that cannot be listed has no entries. The listing never
        // holds "." or "..", so a ".." component matches nothing.
        for (; !ec && it != fsys::directory_iterator(); it.increment(ec)) {
            const fsys::path name = it->path().filename();
            if (iequals(name.native(), comp)) {
                // The walk goes on with the name as stored on disk. Where a host folder holds
                // names that differ only in case, the first one listed wins. A component below a
                // regular file fails, because that file cannot be listed.
                cur /= name;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    out = std::move(cur);
    return true;
}

bool resolve_host_path(const char* guest_path, bool write, fsys::path& out) {
    const FilesystemShim* fs = g_fs;
    if (!fs || !guest_path) return false;

    std::string g;
    // Names with a leading '/' and System.m2 paths bypass the current directory. The others must
    // fit in 256 bytes with their terminator once joined to it.
    if (guest_path[0] != '/' && !starts_with_system_m2(guest_path)) {
        char buf[256];
        if (m2_guest_resolve_file_path(guest_path, buf, sizeof buf) != 0) return false;
        g = buf;
    } else {
        g = guest_path;
    }

    std::string_view p(g);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);

    // The volume name is matched in exact lower case: "/card/a" passes "a" on, while "/Card/a" is
    // treated as a disc path.
    if (p == "card" || p.starts_with("card/"))
        return resolve_card(*fs, std::string(p.size() > 4 ? p.substr(5) : std::string_view()), write, out);

    // The disc volume is read-only.
    if (write) {
        std::fprintf(stderr, "[fs] write-mode open refused: \"%s\" is on the read-only disc volume\n", g.c_str());
        return false;
    }
    std::string_view r = p;
    // The prefix is optional, so "/data/x" and "/x" name the same disc file.
    if (r.starts_with("data/")) r.remove_prefix(5);
    const std::string rel(r);
    // Every disc path is looked up inside the data root only; nothing above
    // it is searched.
    if (starts_with_system_m2(r)) {
        // Resolves even when missing: the empty path then fails every open.
        fsys::path found;
        resolve_under(fs->data_root, rel.c_str(), found);
        out = std::move(found);
        return true;
    }
    return resolve_under(fs->data_root, rel.c_str(), out);
}

bool is_screenshot_name(const char* path) {
    static constexpr char kPrefix[] = "screenshot.";
    if (!path || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* d = path + sizeof kPrefix - 1;
    // "screenshot.12" qualifies; "screenshot." has no digits and "/screenshot.12" does not start
    // with the prefix.
    if (*d == '\0') return false;
    for (; *d; ++d)
        if (*d < '0' || *d > '9') return false;
    return true;
}

bool screenshot_target(const char* name, fsys::path& out) {
    const FilesystemShim* fs = g_fs;
    if (!fs || !is_screenshot_name(name) || fs->screenshot_root.empty()) return false;
    std::error_code ec;
    // weakly_canonical resolves links yet accepts a tail that does not exist, so the two folders
    // can be compared before the screenshot folder is created.
    const fsys::path data = folder_form(fsys::weakly_canonical(fs->data_root, ec));
    if (ec) return false;
    const fsys::path shots = folder_form(fsys::weakly_canonical(fs->screenshot_root, ec));
    if (ec) return false;

    // Screenshots never land inside the disc volume.
    auto d = data.begin();
    auto s = shots.begin();
    for (; d != data.end() && s != shots.end(); ++d, ++s)
        if (*d != *s) break;
    // Running out of data root components means the screenshot folder equals it or lies below it.
    // With root /g/data, /g/data/shots is refused, while /g/data2 differs in its second name and
    // passes.
    if (d == data.end()) return false;

    fsys::create_directories(shots, ec);
    if (ec) return false;
    out = shots / name;
    return true;
}

bool join_guest_path(std::string& w, std::string_view rest, size_t cap) {
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        const std::string_view c = rest.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            const size_t cut = w.rfind('/');
            // From "/a/b", ".." leaves "/a"; from "/a" the cut is at 0 and leaves the empty
            // string, which stands for the root.
            if (cut == std::string::npos || cut == 0)
                w.clear();
            else
                w.resize(cut);
            continue;
        }
        w += '/';
        w += c;
        // The length is tested after each append, so a path that is too long midway fails even if
        // a later ".." would shorten it. On failure `w` keeps the components added so far.
        if (w.size() + 1 > cap) return false;
    }
    return true;
}

}  // namespace tessel

extern "C" int m2_guest_resolve_file_path(const char* in, char* out, uint32_t cap) {
    using namespace tessel;
    if (!in || !out || cap == 0) return -1;
    const char* cwd = g_cwd_paths[fs_current_cwd_entry()];
    const size_t cwd_len = strnlen(cwd, kCwdPathBytes);
    const size_t in_len = std::strlen(in);

    // Absolute paths, and relative ones at the root, are copied unchanged, including "." and ".."
    // components. The result may therefore lack a leading '/'.
    if (in[0] == '/' || cwd_len == 0) {
        if (in_len >= cap) return -1;
        std::memcpy(out, in, in_len + 1);
        return 0;
    }

    std::string w(cwd, cwd_len);
    if (w.size() >= cap) return -1;
    if (!join_guest_path(w, std::string_view(in, in_len), cap)) return -1;
    if (w.size() + 1 > cap) return -1;
    std::memcpy(out, w.c_str(), w.size() + 1);
    return 0;
}

extern "C" int m2_host_path_kind(const char* guest_path) {
    using namespace tessel;
    const FilesystemShim* fs = g_fs;
    if (!fs || !guest_path || !fs->data_root_ok) return 0;
    std::string_view s(guest_path);
    if (s.empty()) return 2;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    if (s.empty()) return 2;
    if (s.starts_with("data/")) s.remove_prefix(5);

    fsys::path p;
    if (resolve_host_path(guest_path, false, p)) return classify(p);
    // Second try, from the data root without the current directory. In "/data/Levels", "Sound/a"
    // is tried as Levels/Sound/a and then as Sound/a.
    const std::string rel(s);
    if (resolve_under(fs->data_root, rel.c_str(), p)) return classify(p);
    return 0;
}
