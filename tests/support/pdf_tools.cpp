/*
 * Runs command-line PDF programs on a document and parses their output into text, fonts, words,
 * metadata and pixels. PdfFile writes the bytes into a temporary folder of its own when
 * constructed; each query then starts its program anew on that file through run_tool, and nothing
 * is cached. Rendered pages land in the same folder, which the destructor removes. have_tool lets
 * a test find out beforehand whether a program is installed.
 */
#include "support/pdf_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace talvo::test {

// The exit code is set only when the program ended by itself within the time limit; a failed
// start, a signal or a time-out leaves the default of ToolResult. Output captured before a
// time-out is still returned.
ToolResult run_tool(const std::vector<std::string>& argv, int timeout_s) {
    ToolResult res;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return res;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return res;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // A program that reads standard input sees its end at once instead of waiting on the input of
    // the test run.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held these write ends, the reads below would never see the end of the
    // streams.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return res;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Both pipes are watched together, because reading one to its end first could stall a child
    // that has filled the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    char buf[65536];
    while (open_fds > 0) {
        // Worked out anew each round, so a program that keeps printing cannot stretch the limit.
        // When poll times out, no revents are set and the next round gets here and kills the
        // child.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream keeps its slot and index
                // 0 goes on meaning stdout.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    // A killed child is reaped here as well, so it does not stay behind as a zombie.
    waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    return res;
}

bool have_tool(const std::string& name, std::string* reason) {
    // command -v is built into the shell, so it has to be run through sh.
    const ToolResult r = run_tool({"sh", "-c", "command -v " + name});
    if (r.exit_code == 0) return true;
    if (reason) {
        const std::string pkg = name == "qpdf" ? "qpdf" : "poppler-utils";
        *reason = name + " is not installed (Debian package " + pkg + ")";
    }
    return false;
}

PdfFile::PdfFile(std::string_view bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-pdf-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    path_ = dir_ / "doc.pdf";
    // The temporary stream closes at the end of this statement, so the data is flushed before a
    // program opens the file.
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

PdfFile::~PdfFile() {
    // The overload with an error code reports a failed removal without throwing out of the
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PdfFile::qpdf_faults() const {
    const ToolResult r = run_tool({"qpdf", "--check", path_.string()});
    if (r.exit_code == 0) return "";
    return "qpdf exit " + std::to_string(r.exit_code) + ":\n" + r.out + r.err;
}

std::string PdfFile::poppler_warnings() const {
    std::string out;
    // Only stderr is collected; the extracted text and the font table on stdout are dropped.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"pdftotext", "-enc", "UTF-8", path_.string(), "-"},
          std::vector<std::string>{"pdftotext", "-enc", "UTF-8", "-bbox", path_.string(), "-"},
          std::vector<std::string>{"pdffonts", path_.string()}}) {
        out += run_tool(argv).err;
    }
    return out;
}

std::map<std::string, std::string> PdfFile::info() const {
    std::map<std::string, std::string> m;
    std::istringstream in(run_tool({"pdfinfo", path_.string()}).out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first colon splits the line, so "Title:   A: B" gives the key "Title" and the
        // value "A: B".
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        // For a value that is empty or all spaces the search gives npos, and erase then clears the
        // whole string.
        v.erase(0, v.find_first_not_of(' '));
        m[line.substr(0, colon)] = v;
    }
    return m;
}

std::string PdfFile::text(int page, bool layout) const {
    std::vector<std::string> a{"pdftotext", "-enc", "UTF-8"};
    a.push_back(layout ? "-layout" : "-raw");
    if (page > 0) {
        // The same number for first and last limits the output to one page; with page 0 or less
        // the whole document is read.
        a.insert(a.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    }
    a.push_back(path_.string());
    a.push_back("-");
    return run_tool(a).out;
}

std::string PdfFile::reading_text(int page) const {
    // Neither -layout nor -raw is passed, which leaves the order of the text to pdftotext's
    // default mode.
    std::vector<std::string> a{"pdftotext", "-enc", "UTF-8"};
    if (page > 0) a.insert(a.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    a.push_back(path_.string());
    a.push_back("-");
    return run_tool(a).out;
}

std::vector<PdfFile::Font> PdfFile::fonts() const {
    std::vector<Font> out;
    std::istringstream in(run_tool({"pdffonts", path_.string()}).out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (++n <= 2) continue;  // heading and rule
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        // name type [type words...] encoding emb sub uni object ID
        if (f.size() < 8) continue;
        Font font;
        font.name = f[0];
        // Counted from the end, since the type can be several words. For "ABCDEF+Font CID TrueType
        // Identity-H yes yes yes 12 0" there are 9 fields: embedded is f[4], subset f[5], encoding
        // f[3], and the type joins f[1] and f[2].
        font.embedded = f[f.size() - 5] == "yes";
        font.subset = f[f.size() - 4] == "yes";
        font.encoding = f[f.size() - 6];
        for (std::size_t i = 1; i + 6 < f.size(); ++i) font.type += (font.type.empty() ? "" : " ") + f[i];
        out.push_back(font);
    }
    return out;
}

std::vector<PdfFile::Word> PdfFile::words() const {
    std::vector<Word> out;
    const std::string html = run_tool({"pdftotext", "-enc", "UTF-8", "-bbox", path_.string(), "-"}).out;
    static const std::regex word_re(
        R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
    std::size_t pos = 0;
    int page = 0;
    while (true) {
        const std::size_t p = html.find("<page", pos);
        const std::size_t w = html.find("<word", pos);
        if (w == std::string::npos) break;
        // Whichever tag comes first decides: a page tag ahead of the next word raises the count,
        // so the first page is 1 and pages without words before that word are counted too.
        if (p != std::string::npos && p < w) {
            ++page;
            pos = p + 5;
            continue;
        }
        const std::size_t end = html.find("</word>", w);
        if (end == std::string::npos) break;
        std::smatch m;
        const std::string chunk = html.substr(w, end + 7 - w);
        if (std::regex_match(chunk, m, word_re)) {
            Word wd;
            wd.page = page;
            wd.x_min = std::stod(m[1]);
            wd.y_min = std::stod(m[2]);
            wd.x_max = std::stod(m[3]);
            wd.y_max = std::stod(m[4]);
            std::string t = m[5];
            // pdftotext writes &amp; &lt; &gt; &quot; &apos; in the word text
            const std::pair<const char*, const char*> refs[] = {
                {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
            // The ampersand comes last, so that "&amp;lt;" ends as the text "&lt;" and is not
            // decoded a second time into "<".
            for (const auto& [from, to] : refs) {
                for (std::size_t k; (k = t.find(from)) != std::string::npos;) t.replace(k, std::strlen(from), to);
            }
            wd.text = t;
            out.push_back(wd);
        }
        pos = end + 7;
    }
    return out;
}

std::string PdfFile::Image::at(int x, int y) const {
    char buf[8];
    if (x < 0 || y < 0 || x >= width || y >= height) return "";
    // Pixels are stored row by row with three bytes each: in an image 10 wide, x 2 and y 1 start
    // at byte 36. The cast makes the product a size_t.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[i], rgb[i + 1], rgb[i + 2]);
    return buf;
}

PdfFile::Image PdfFile::render(int page, int dpi) const {
    Image img;
    const std::filesystem::path root = dir_ / ("page" + std::to_string(page));
    // With -singlefile pdftoppm adds no page number to the name, so the result is root plus
    // ".ppm".
    run_tool({"pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l", std::to_string(page),
              "-singlefile", path_.string(), root.string()});
    std::ifstream in(root.string() + ".ppm", std::ios::binary);
    if (!in) return img;
    std::string magic;
    int maxval = 0;
    in >> magic >> img.width >> img.height >> maxval;
    // Skips the single whitespace byte after the header; skipping more could swallow pixel bytes
    // that look like whitespace.
    in.get();
    // Only binary RGB with 8 bits a channel fits the layout at() indexes; another format gives an
    // empty image.
    if (magic != "P6" || maxval != 255) return Image{};
    img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
    return img;
}

}  // namespace talvo::test
