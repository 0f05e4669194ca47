// The folder order of the tree, checked on every include: the README's
// folder table ("How the folders fit together") lists the folders lower
// first, each with what it may include; every `#include "..."` of every C
// and C++ file must name its own folder or one its row allows. A test folder
// (tests/, and the tests/ of any folder) ranks with tests/. The table itself
// may only name folders above a row, so the order has no loop. A private
// header, which the paragraph under the table that begins "Private headers"
// names, may be included only by the files beside it (not by its folder's
// tests/ nor by any other folder, whatever the table lets in).
//
//   korvid_include_order ROOT [README]
//
// Prints each include that looks up as FILE:LINE and exits 1; exits 2 when
// the table can't be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* TABLE_HEADING = "## How the folders fit together";
constexpr const char* EVERYTHING_BEFORE = "everything before it";
constexpr const char* TEST_FOLDER = "tests";
constexpr const char* PRIVATE_HEADERS = "Private headers";

struct row {
    std::string folder;                // "wire"
    std::vector<std::string> allowed;  // "platform/native/machine.h", "wire" (folders without /)
    bool everything_before = false;
    std::size_t line = 0;
};

std::vector<std::string> backticked(const std::string& cell) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = cell.find('`', at)) != std::string::npos) {
        std::size_t const end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

std::string without_slash(std::string p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

struct table {
    std::vector<row> rows;                     // in order
    std::vector<std::string> private_headers;  // "sim/board_state.h"
};

// The folder table and the private headers under it, or an error text.
std::optional<table> read_table(const fs::path& readme, std::string& error) {
    std::ifstream in(readme);
    if (!in) {
        error = "can't read " + readme.string();
        return std::nullopt;
    }
    std::vector<row> rows;
    std::vector<std::string> private_headers;
    std::string line;
    std::size_t number = 0;
    bool in_section = false;
    bool in_table = false;
    bool table_ended = false;
    bool in_private = false;  // in the paragraph of the private headers
    while (std::getline(in, line)) {
        ++number;
        if (!in_section) {
            in_section = line.rfind(TABLE_HEADING, 0) == 0;
            continue;
        }
        if (line.rfind("## ", 0) == 0) break;
        if (table_ended || line.rfind("|", 0) != 0) {
            table_ended = table_ended || in_table;
            if (!table_ended) continue;
            // After the table: the paragraph that names the private headers.
            if (line.rfind(PRIVATE_HEADERS, 0) == 0) in_private = true;
            if (line.empty()) in_private = false;
            if (in_private)
                for (const std::string& name : backticked(line))
                    if (name.find('.') != std::string::npos) private_headers.push_back(name);
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
            cells.push_back(line.substr(from, bar - from));
        if (cells.size() < 3 || cells[0].find('`') == std::string::npos) continue;  // heading
        std::vector<std::string> const names = backticked(cells[0]);
        row r;
        r.folder = without_slash(names.front());
        r.line = number;
        r.everything_before = cells[2].find(EVERYTHING_BEFORE) != std::string::npos;
        for (const std::string& a : backticked(cells[2])) r.allowed.push_back(without_slash(a));
        rows.push_back(r);
    }
    if (rows.empty()) {
        error = readme.string() + " has no folder table under \"" + TABLE_HEADING + "\"";
        return std::nullopt;
    }
    // Each row may name only what lies in a row above it.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (const std::string& a : rows[i].allowed) {
            auto const above =
                std::find_if(rows.begin(), rows.begin() + static_cast<long>(i),
                             [&](const row& r) { return r.folder == first_component(a); });
            if (above == rows.begin() + static_cast<long>(i)) {
                error = readme.string() + ":" + std::to_string(rows[i].line) + ": `" +
                        rows[i].folder + "/` may include `" + a +
                        (a.find('.') == std::string::npos ? "/" : "") +
                        "`, which is not in a row above it: the order would loop or look up";
                return std::nullopt;
            }
        }
    return table{std::move(rows), std::move(private_headers)};
}

bool is_source(const fs::path& p) {
    std::string const ext = p.extension().string();
    return ext == ".c" || ext == ".cpp" || ext == ".h";
}

// The row a file of the tree belongs to: its first folder, or tests/ for
// anything inside a tests/ folder.
std::string row_of(const std::string& relative) {
    fs::path const p(relative);
    for (const fs::path& part : p.parent_path())
        if (part == TEST_FOLDER) return TEST_FOLDER;
    return first_component(relative);
}

class checker {
public:
    checker(fs::path root, table t)
        : root_(std::move(root)),
          rows_(std::move(t.rows)),
          private_(t.private_headers.begin(), t.private_headers.end()) {
        for (std::size_t i = 0; i < rows_.size(); ++i) rank_[rows_[i].folder] = i;
        for (const row& r : rows_) {
            fs::path const folder = root_ / r.folder;
            if (!fs::is_directory(folder)) continue;
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
                if (e.is_regular_file() && is_source(e.path()))
                    files_.push_back(relative(e.path()));
        }
        std::sort(files_.begin(), files_.end());
        for (const std::string& f : files_) by_name_[fs::path(f).filename().string()].push_back(f);
    }

    // Folders at the top of the tree with C or C++ sources and no row.
    std::vector<std::string> folders_without_row() const {
        std::vector<std::string> out;
        for (const fs::directory_entry& e : fs::directory_iterator(root_)) {
            std::string const name = e.path().filename().string();
            if (!e.is_directory() || name.starts_with(".") || name == "build" || rank_.count(name))
                continue;
            for (const fs::directory_entry& f : fs::recursive_directory_iterator(e.path()))
                if (f.is_regular_file() && is_source(f.path())) {
                    out.push_back(relative(f.path()));
                    break;
                }
        }
        return out;
    }

    // Private headers that the README names in a folder of the tree but no
    // file carries: a header renamed without its line in the README.
    std::vector<std::string> private_headers_missing() const {
        std::vector<std::string> out;
        for (const std::string& h : private_)
            if (fs::is_directory((root_ / h).parent_path()) && !exists(root_ / h))
                out.push_back(h +
                              ": the README names it a private header, but it is no file "
                              "of the tree");
        return out;
    }

    // Every include that looks up, one line each.
    std::vector<std::string> check() const {
        std::vector<std::string> out;
        static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
        for (const std::string& file : files_) {
            std::ifstream in(root_ / file);
            std::string line;
            std::size_t number = 0;
            while (std::getline(in, line)) {
                ++number;
                if (line.find("include") == std::string::npos) continue;
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                std::string const where = file + ":" + std::to_string(number) + ": ";
                std::string error;
                std::optional<std::string> const target = resolve(file, m[1].str(), error);
                if (!target) {
                    if (!error.empty()) out.push_back(where + error);
                    continue;
                }
                if (std::string const why = refused(file, *target); !why.empty())
                    out.push_back(where + "includes \"" + m[1].str() + "\" (" + *target +
                                  "): " + why);
            }
        }
        return out;
    }

    std::size_t files() const { return files_.size(); }

private:
    std::string relative(const fs::path& p) const {
        return fs::relative(p, root_).generic_string();
    }

    bool exists(const fs::path& p) const { return fs::is_regular_file(p); }

    // The file of the tree that an include names: beside the including
    // file, from the root, from include/ (korvid.h by its bare name), a
    // generated header in a folder of the table, or a bare name that one
    // file of the tree carries (the kit's headers as a host author includes
    // them, from one folder). A bare name that no file carries is a header
    // the build generates: nullopt with no error, as there is no folder.
    std::optional<std::string> resolve(const std::string& file, const std::string& name,
                                       std::string& error) const {
        fs::path const beside = (root_ / file).parent_path() / name;
        if (exists(beside)) return relative(beside.lexically_normal());
        if (exists(root_ / name)) return fs::path(name).lexically_normal().generic_string();
        if (exists(root_ / "include" / name)) return "include/" + name;
        if (name.find('/') != std::string::npos && rank_.count(first_component(name))) return name;
        auto const same_name = by_name_.find(name);
        if (same_name != by_name_.end() && same_name->second.size() == 1)
            return same_name->second.front();
        if (same_name == by_name_.end() && name.find('/') == std::string::npos) {
            error.clear();  // a header the build generates (korvid_build.h): nothing to check
            return std::nullopt;
        }
        error = "includes \"" + name + "\", which is no file of the tree" +
                (same_name != by_name_.end() ? " (several files carry that name)" : "");
        return std::nullopt;
    }

    // Why file may not include target, or empty when it may.
    std::string refused(const std::string& file, const std::string& target) const {
        std::string const folder = fs::path(target).parent_path().generic_string();
        if (private_.count(target) && fs::path(file).parent_path().generic_string() != folder)
            return "a private header of " + folder + "/: only the files beside it include it";
        std::string const from = row_of(file);
        std::string const to = row_of(target);
        if (from == to) return {};
        auto const from_rank = rank_.find(from);
        auto const to_rank = rank_.find(to);
        if (from_rank == rank_.end()) return "the folder " + from + "/ has no row in the README";
        if (to_rank == rank_.end()) return "the folder " + to + "/ has no row in the README";
        const row& r = rows_[from_rank->second];
        if (to_rank->second < from_rank->second) {
            if (r.everything_before) return {};
            for (const std::string& a : r.allowed)
                if (target == a || target.starts_with(a + "/")) return {};
        }
        std::string allowed;
        for (const std::string& a : r.allowed)
            allowed += (allowed.empty() ? "" : ", ") + a + (fs::is_directory(root_ / a) ? "/" : "");
        std::string const what = to == TEST_FOLDER ? "a test folder" : to + "/";
        return from + "/ may not include " + what +
               (to_rank->second > from_rank->second ? ", which lies above it" : "") +
               " (it may include " +
               (r.everything_before
                    ? std::string(EVERYTHING_BEFORE)
                    : (allowed.empty() ? std::string("nothing of ours") : allowed)) +
               ")";
    }

    fs::path root_;
    std::vector<row> rows_;
    std::map<std::string, std::size_t> rank_;
    std::vector<std::string> files_;
    std::map<std::string, std::vector<std::string>> by_name_;
    std::set<std::string> private_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: korvid_include_order ROOT [README]\n");
        return 2;
    }
    fs::path const root = fs::absolute(argv[1]);
    fs::path const readme = argc == 3 ? fs::path(argv[2]) : root / "README.md";
    std::string error;
    std::optional<table> rows = read_table(readme, error);
    if (!rows) {
        std::fprintf(stderr, "include order: %s\n", error.c_str());
        return 2;
    }
    checker const c(root, *std::move(rows));
    std::vector<std::string> problems = c.check();
    for (const std::string& h : c.private_headers_missing()) problems.push_back(h);
    for (const std::string& f : c.folders_without_row())
        problems.push_back(f + ": its folder has no row in the README's folder table");
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (!problems.empty()) {
        std::printf("include order: %zu include(s) against the README's folder table\n",
                    problems.size());
        return 1;
    }
    std::printf("include order: %zu files, every include in order\n", c.files());
    return 0;
}
