#include "zk/attendance.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <unordered_map>

#include "zk/exception.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace talvo::zk {

Attendance::Attendance(std::string user_id, DateTime timestamp, int status, int punch,
                       std::int64_t uid)
    : user_id(std::move(user_id)), timestamp(timestamp), status(status), punch(punch), uid(uid) {}

std::string Attendance::str() const {
    return "<Attendance>: " + user_id + " : " + timestamp.str() + " (" + std::to_string(status) +
           ", " + std::to_string(punch) + ")";
}

std::ostream& operator<<(std::ostream& os, const Attendance& a) { return os << a.str(); }

namespace {

constexpr std::size_t MARKER_SIZE = PUNCH_MARKER.size();

bool marker_at(ByteView b, std::size_t pos) {
    // The first byte rules out almost every record without a comparison.
    return b.size() >= pos + MARKER_SIZE && b[pos] == PUNCH_MARKER[0] && b.substr(pos, MARKER_SIZE) == PUNCH_MARKER;
}

// Walks the 40-byte records of a log of `total` bytes, where any record may be led by the
// marker, handing `at` the offset of each record whose start lies in the bytes at hand.
// Markers are looked for in the bytes at hand; beyond them the rest must be whole unmarked
// records. Gives the number of records in the whole total, or no value when records and
// markers do not fill it exactly. Walked once to count and once to decode, so that no
// list of offsets as long as the log is kept.
template <class At>
std::optional<std::int64_t> walk_marked(ByteView present, std::size_t total, At&& at) {
    std::int64_t count = 0;
    std::size_t pos = 0;
    while (pos < total) {
        if (pos >= present.size()) {
            std::size_t rest = total - pos;
            if (rest % 40 != 0) break;
            count += static_cast<std::int64_t>(rest / 40);
            pos = total;
            break;
        }
        if (total - pos >= MARKER_SIZE && marker_at(present, pos)) pos += MARKER_SIZE;
        if (total - pos < 40) break;
        at(pos);
        ++count;
        pos += 40;
    }
    if (pos != total || count == 0) return std::nullopt;
    return count;
}

struct LogForm {
    std::uint32_t total = 0;  // bytes of records the log announces
    ByteView present;         // the records that arrived, at most `total` bytes
    std::optional<FormFit> form;
};

// The form of a log of a bulk read; no form when the log is empty or none fits. Fails when
// fewer bytes arrived than the total announces.
LogForm log_form(ByteView data, std::int64_t records_counter) {
    LogForm out;
    out.total = data.size() >= 4 ? read_u32(data, 0) : 0;
    if (out.total == 0 || data.size() <= 4) return out;
    // A log that came short is no whole log: returning the punches at hand as
    // all of them would lose the rest (and a wipe after the read would too).
    if (data.size() - 4 < out.total) {
        throw ZKErrorResponse("punch log announces " + std::to_string(out.total) + " bytes of records, " +
                              std::to_string(data.size() - 4) + " arrived");
    }
    out.present = data.substr(4, out.total);
    std::vector<FormFit> fits;
    for (int size : {8, 16}) {
        if (out.total % size == 0) fits.push_back({size, out.total / size});
    }
    if (auto count = walk_marked(out.present, out.total, [](std::size_t) {})) fits.push_back({40, *count});
    out.form = pick_form(fits, records_counter);
    return out;
}

// The first user of the list by slot and by PIN, looked up once per punch.
class UserIndex {
public:
    explicit UserIndex(const std::vector<User>& users) {
        for (const auto& u : users) {
            by_slot_.try_emplace(u.uid, &u);
            by_pin_.try_emplace(u.user_id, &u);
        }
    }
    const User* slot(std::int64_t slot) const {
        auto it = by_slot_.find(slot);
        return it == by_slot_.end() ? nullptr : it->second;
    }
    const User* pin(const std::string& pin) const {
        auto it = by_pin_.find(pin);
        return it == by_pin_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::int64_t, const User*> by_slot_;
    std::unordered_map<std::string, const User*> by_pin_;
};

Attendance decode8(ByteView r, const UserIndex& users) {
    int slot = read_u16(r, 0);
    int status = byte_at(r, 2);
    DateTime t = decode_time(r.substr(3, 4));
    int punch = byte_at(r, 7);
    const User* u = users.slot(slot);
    std::string pin = u ? u->user_id : std::to_string(slot);
    return Attendance(std::move(pin), t, status, punch, slot);
}

Attendance decode16(ByteView r, const UserIndex& users, std::ostream* verbose) {
    std::uint32_t number = read_u32(r, 0);
    DateTime t = decode_time(r.substr(4, 4));
    int status = byte_at(r, 8);
    int punch = byte_at(r, 9);
    std::string pin = std::to_string(number);
    std::int64_t uid = number;
    if (const User* u = users.pin(pin)) {
        uid = u->uid;
    } else {
        if (verbose) *verbose << "no uid {} " << pin << '\n';
        if (const User* s = users.slot(number)) {
            uid = s->uid;
            pin = s->user_id;
        }
    }
    return Attendance(std::move(pin), t, status, punch, uid);
}

Attendance decode40(ByteView r) {
    int slot = read_u16(r, 0);
    std::string pin = decode_field(r.substr(2, 24), "UTF-8");
    int status = byte_at(r, 26);
    DateTime t = decode_time(r.substr(27, 4));
    int punch = byte_at(r, 31);
    return Attendance(std::move(pin), t, status, punch, slot);
}

// Hands the whole pages within [from, to) back to the system; they read as zeros after.
void give_back_pages(char* from, char* to) {
    static const auto page = static_cast<std::uintptr_t>(::getpagesize());
    const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (a < b) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// How many bytes of a log being used up are decoded between two hand-backs of its pages.
constexpr std::size_t GIVE_BACK_EVERY = 256 * 1024;

// The decoding of both forms: into `into` (made room for at once) or, without it, to `each`.
// With `using_up` (the buffer `data` views), the pages of the records decoded are handed
// back as the decoding goes.
PunchLog decode_log(ByteView data, std::int64_t records_counter, const std::vector<User>& users,
                    std::ostream* verbose, std::vector<Attendance>* into,
                    const std::function<void(Attendance&&)>* each, Bytes* using_up = nullptr) {
    PunchLog log;
    const LogForm found = log_form(data, records_counter);
    if (found.total == 0 || data.size() <= 4) {
        // The counter may say there are punches while the log holds none: no punch to read.
        if (verbose) *verbose << "WRN: no attendance data" << '\n';
        return log;
    }
    const ByteView present = found.present;
    std::optional<FormFit> form = found.form;
    // A log no record form fills exactly: the form goes by the bytes per punch the counter
    // gives, and the tail short of a whole record is left.
    std::size_t step = 0;
    if (!form) {
        const std::int64_t per = records_counter > 0 ? found.total / records_counter : 0;
        const int size = per == 8 || per == 16 ? static_cast<int>(per) : 40;
        step = per > 0 ? static_cast<std::size_t>(per) : 40;
        form = FormFit{size, records_counter};
        log.note = "punch log of " + std::to_string(found.total) + " bytes for " + std::to_string(records_counter) +
                   " punches fits no record form exactly: read as " + std::to_string(step) + "-byte records";
    }
    log.record_size = form->size;
    if (verbose) *verbose << "record_size is " << form->size << '\n';

    const auto size = static_cast<std::size_t>(form->size);
    if (into) into->reserve(static_cast<std::size_t>(form->count));
    const auto hand_on = [&](Attendance&& a) {
        if (into) {
            into->push_back(std::move(a));
        } else {
            (*each)(std::move(a));
        }
    };
    // The 40-byte form carries its PINs: no user is looked up.
    static const std::vector<User> none;
    const UserIndex index(size == 40 ? none : users);
    auto decode_at = [&](std::size_t off) {
        ByteView r = present.substr(off, size);
        if (verbose) *verbose << to_hex(r) << '\n';
        // Only the decoding is guarded: what `each` throws ends the decoding.
        std::optional<Attendance> a;
        try {
            if (size == 8) {
                a.emplace(decode8(r, index));
            } else if (size == 16) {
                a.emplace(decode16(r, index, verbose));
            } else {
                a.emplace(decode40(r));
            }
        } catch (const DecodeError&) {
            ++log.skipped;
            return;
        }
        hand_on(std::move(*a));
    };
    std::size_t given_back = 0;
    const auto decode_next = [&](std::size_t off) {
        decode_at(off);
        if (using_up && off - given_back >= GIVE_BACK_EVERY) {
            char* base = using_up->data() + (present.data() - data.data());
            give_back_pages(base + given_back, base + off);
            given_back = off;
        }
    };
    // Only records wholly present are decoded: a partial one is never made up.
    if (step != 0 && size == 40) {
        // Each record may be led by the marker; the next one begins a step on from its start.
        for (std::size_t off = 0; present.size() - off >= size;) {
            if (marker_at(present, off)) off += MARKER_SIZE;
            if (present.size() - off < size) break;
            decode_next(off);
            off += step;
        }
    } else if (size == 40) {
        walk_marked(present, found.total, [&](std::size_t off) {
            if (present.size() - off >= size) decode_next(off);
        });
    } else {
        for (std::size_t off = 0; present.size() - off >= size; off += size) decode_next(off);
    }
    return log;
}

}  // namespace

PunchLog decode_punch_log(ByteView data, std::int64_t records_counter,
                          const std::vector<User>& users, std::ostream* verbose) {
    std::vector<Attendance> records;
    PunchLog log = decode_log(data, records_counter, users, verbose, &records, nullptr);
    log.records = std::move(records);
    return log;
}

PunchLog decode_punch_log_using_up(Bytes& data, std::int64_t records_counter, const std::vector<User>& users,
                                   const std::function<void(Attendance&&)>& each, std::ostream* verbose) {
    PunchLog log;
    try {
        log = decode_log(data, records_counter, users, verbose, nullptr, &each, &data);
    } catch (...) {
        Bytes().swap(data);  // some of its pages may read as zeros already
        throw;
    }
    Bytes().swap(data);
    return log;
}

bool punch_log_needs_users(ByteView data, std::int64_t records_counter) {
    try {
        const LogForm found = log_form(data, records_counter);
        return !found.form || found.form->size != 40;
    } catch (const ZKErrorResponse&) {
        return true;  // the decoding tells what is wrong with it
    }
}

}  // namespace talvo::zk
