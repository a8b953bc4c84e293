/*
 * Turns the platform's per-second record into the rates, the plot and the completeness figures of
 * a run, touching no process or file. ParseSeconds gives the rows from which RatesOver takes means
 * and a peak and Plot draws an SVG; CompletenessOf works apart from them, on one host's record and
 * the agent's own count. The layout of Second::Counts, kind first and answer second, is shared by
 * the parser, the sums and the tables of names and colours, so a change to one must reach the
 * others.
 */
#include <algorithm>

#include "base/text.h"
#include "fleet/fleet.h"

namespace tolvanic::fleet {
namespace {

// Indexed by the first index of Second::Counts, in the order the record's columns arrive;
// kKindColours runs parallel to it.
constexpr const char* kKindNames[] = {"register", "tasks", "heartbeat", "evidence"};
constexpr const char* kKindColours[] = {"#d1382e", "#8a5cc2", "#2e7dd1", "#2a9d4b"};
// In pixels: the plot area is 960 - 60 - 130 = 770 wide and 360 - 30 - 40 = 290 high. The right
// margin has to hold the legend.
constexpr int kWidth = 960, kHeight = 360, kLeft = 60, kRight = 130, kTop = 30, kBottom = 40;

// Goes character by character over the input, so the ampersands it writes itself are not escaped a
// second time.
std::string escapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

int64_t Second::Total() const {
  int64_t n = 0;
  for (const auto& kind : Counts) {
    for (int64_t c : kind) n += c;
  }
  return n;
}

// Indexes Counts unchecked: kind must be 0 to 3.
int64_t Second::OfKind(int kind) const {
  int64_t n = 0;
  for (int64_t c : Counts[kind]) n += c;
  return n;
}

// Answer column 1 holds the 429s; Taken reads column 0 in the same way.
int64_t Second::Limited() const {
  int64_t n = 0;
  for (const auto& kind : Counts) n += kind[1];
  return n;
}

int64_t Second::Taken() const {
  int64_t n = 0;
  for (const auto& kind : Counts) n += kind[0];
  return n;
}

// A record without a "seconds" array gives no rows rather than an error, which the callers see as
// a run without requests.
std::vector<Second> ParseSeconds(const base::Json& record) {
  std::vector<Second> out;
  auto rows = record.find("seconds");
  if (rows == record.end() || !rows->is_array()) return out;
  for (const base::Json& row : *rows) {
    // 17 columns: the second, then four answers for each of four kinds. Another length is skipped
    // so that the indices below stay in range.
    if (!row.is_array() || row.size() != 17) continue;
    Second s;
    s.At = row[0].get<int64_t>();
    for (int k = 0; k < 4; ++k) {
      // Evidence (k = 3) answered with 429 (a = 1) is read from column 1 + 3 * 4 + 1 = 14.
      for (int a = 0; a < 4; ++a) s.Counts[k][a] = row[1 + k * 4 + a].get<int64_t>();
    }
    out.push_back(s);
  }
  return out;
}

Rates RatesOver(const std::vector<Second>& seconds, int64_t from, int64_t to) {
  Rates r;
  // An empty or reversed range gives zeros; going on would divide by a span of zero or less.
  if (to <= from) return r;
  for (const Second& s : seconds) {
    // The end is left out, so two ranges that meet never count a second twice.
    if (s.At < from || s.At >= to) continue;
    for (int k = 0; k < 4; ++k) r.Kind[k] += static_cast<double>(s.OfKind(k));
    r.All += static_cast<double>(s.Total());
    r.Taken += static_cast<double>(s.Taken());
    r.Limited += static_cast<double>(s.Limited());
    // Strictly greater, so the earliest of equally busy seconds is the peak. Without requests
    // PeakAt stays 0.
    if (s.Total() > r.Peak) {
      r.Peak = s.Total();
      r.PeakAt = s.At;
    }
  }
  // Divides by the length of the range, not by the rows found: one row of 30 requests in a range
  // of 10 s gives 3.0/s.
  const double span = static_cast<double>(to - from);
  for (double& k : r.Kind) k /= span;
  r.All /= span;
  r.Taken /= span;
  r.Limited /= span;
  return r;
}

std::string Plot(const std::vector<Second>& seconds, const std::vector<Mark>& marks,
                 const std::string& title) {
  // Takes the ends of the time axis from the first and last row, so the rows must be in ascending
  // order. The last is at least one second after the first, or x() would divide by zero for a
  // single row.
  const int64_t first = seconds.empty() ? 0 : seconds.front().At;
  const int64_t last = seconds.empty() ? 1 : std::max(seconds.back().At, first + 1);
  // Starts at 1 so that y() can divide by it when there are no requests.
  int64_t top = 1;
  for (const Second& s : seconds) top = std::max(top, s.Total());
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  auto x = [&](int64_t at) {
    return kLeft + plot_w * static_cast<double>(at - first) / static_cast<double>(last - first);
  };
  // SVG counts y downwards: n = top lands at 30, the upper edge, and n = 0 at 320, on the time
  // axis.
  auto y = [&](int64_t n) {
    return kTop + plot_h * (1.0 - static_cast<double>(n) / static_cast<double>(top));
  };
  // Seconds with no request are drawn at zero, not skipped.
  std::map<int64_t, const Second*> by_second;
  // The map points into `seconds`, which must stay unchanged while the lines are drawn. Of two
  // rows for the same second the later one is drawn.
  for (const Second& s : seconds) by_second[s.At] = &s;
  auto line = [&](auto value, const char* colour, double width) {
    std::string points;
    for (int64_t t = first; t <= last; ++t) {
      auto it = by_second.find(t);
      const int64_t n = it == by_second.end() ? 0 : value(*it->second);
      points += base::Sprintf("%.1f,%.1f ", x(t), y(n));
    }
    return base::Sprintf(R"(<polyline fill="none" stroke="%s" stroke-width="%.1f" points="%s"/>)",
                         colour, width, points.c_str()) +
           "\n";
  };
  std::string svg = base::Sprintf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">)"
      "\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
      kWidth, kHeight);
  svg += base::Sprintf(R"(<text x="%d" y="18" font-size="14">%s</text>)", kLeft,
                       escapeXml(title).c_str()) +
         "\n";
  // Axes with the peak and the run's length.
  svg += base::Sprintf(R"(<line x1="%d" y1="%d" x2="%d" y2="%.1f" stroke="black"/>)", kLeft, kTop,
                       kLeft, kTop + plot_h) +
         "\n";
  svg += base::Sprintf(R"(<line x1="%d" y1="%.1f" x2="%.1f" y2="%.1f" stroke="black"/>)", kLeft,
                       kTop + plot_h, kLeft + plot_w, kTop + plot_h) +
         "\n";
  svg +=
      base::Sprintf(R"(<text x="4" y="%d">%lld/s</text>)", kTop + 4, static_cast<long long>(top)) +
      "\n";
  svg += base::Sprintf(R"(<text x="4" y="%.1f">0</text>)", kTop + plot_h) + "\n";
  svg += base::Sprintf(R"(<text x="%.1f" y="%d" text-anchor="end">%lld s</text>)", kLeft + plot_w,
                       kHeight - 8, static_cast<long long>(last - first)) +
         "\n";
  svg += base::Sprintf(R"(<text x="%d" y="%d">0 s</text>)", kLeft, kHeight - 8) + "\n";
  for (size_t i = 0; i < marks.size(); ++i) {
    const Mark& m = marks[i];
    // A mark may fall outside the recorded seconds, as the start does before the first request
    // arrives. With first = 100, a mark at 95 is drawn at the left axis.
    const double at = x(std::clamp(m.At, first, last));
    svg +=
        base::Sprintf(
            R"(<line x1="%.1f" y1="%d" x2="%.1f" y2="%.1f" stroke="#888" stroke-dasharray="4 3"/>)",
            at, kTop, at, kTop + plot_h) +
        "\n";
    // Labels step down so that marks close together stay readable.
    svg += base::Sprintf(R"(<text x="%.1f" y="%d" fill="#555">%s</text>)", at + 3,
                         kTop + 12 + 14 * static_cast<int>(i % 4), escapeXml(m.Label).c_str()) +
           "\n";
  }
  // The total is drawn first, so the thinner lines added after it lie on top where they meet.
  svg += line([](const Second& s) { return s.Total(); }, "black", 1.6);
  for (int k = 0; k < 4; ++k) {
    svg += line([k](const Second& s) { return s.OfKind(k); }, kKindColours[k], 1.0);
  }
  svg += line([](const Second& s) { return s.Limited(); }, "#e08a00", 1.0);
  // The legend, right of the plot.
  const char* names[] = {"all requests", kKindNames[0], kKindNames[1],
                         kKindNames[2],  kKindNames[3], "429 answers"};
  const char* colours[] = {"black",         kKindColours[0], kKindColours[1],
                           kKindColours[2], kKindColours[3], "#e08a00"};
  for (int i = 0; i < 6; ++i) {
    const double ly = kTop + 16.0 * i + 8;
    svg += base::Sprintf(
               R"(<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="2"/>)",
               kLeft + plot_w + 10, ly, kLeft + plot_w + 30, ly, colours[i]) +
           "\n";
    svg += base::Sprintf(R"(<text x="%.1f" y="%.1f">%s</text>)", kLeft + plot_w + 35, ly + 4,
                         names[i]) +
           "\n";
  }
  return svg + "</svg>\n";
}

// The loss is the gaps the platform reports plus the tail it never saw. With made = 10, cycles =
// 7, max_cycle = 8 and missing [3], Lost is 3, 9, 10, LostCount is 3 and Received stays min(7, 10
// - 3) = 7.
Completeness CompletenessOf(const std::string& host, const base::Json& recorded, int64_t made) {
  Completeness c;
  c.Host = host;
  c.Made = made;
  // Without a record each cycle made counts as lost. Registrations stays 0, which the report
  // counts as never registered.
  if (!recorded.is_object()) {
    for (int64_t i = 1; i <= made; ++i) {
      if (c.Lost.size() < 20) c.Lost.push_back(i);
    }
    c.LostCount = made;
    return c;
  }
  c.Received = recorded.value("cycles", int64_t{0});
  c.Duplicates = recorded.value("duplicates", int64_t{0});
  c.Registrations = recorded.value("registrations", int64_t{0});
  const int64_t max_cycle = recorded.value("max_cycle", int64_t{0});
  // The count is taken from its own field, not from the length of the list, because Lost stops at
  // twenty entries.
  c.LostCount = recorded.value("missing_count", int64_t{0});
  if (auto missing = recorded.find("missing"); missing != recorded.end() && missing->is_array()) {
    for (const base::Json& n : *missing) {
      if (c.Lost.size() < 20 && n.is_number_integer()) c.Lost.push_back(n.get<int64_t>());
    }
  }
  // Cycles the agent made after the newest one received never arrived either.
  for (int64_t i = max_cycle + 1; i <= made; ++i) {
    if (c.Lost.size() < 20) c.Lost.push_back(i);
    ++c.LostCount;
  }
  // Cycles made after the count was read may have arrived too; they are not judged.
  c.Received = std::min(c.Received, made - c.LostCount);
  return c;
}

}  // namespace tolvanic::fleet
