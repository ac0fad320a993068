// Newest-edition resolution: the dated-name rule, the listing scan, and the fetch
// against a real local server (redirects, refusals, silence).
#include "kb/zim_resolve.hpp"

#include <gtest/gtest.h>

#include "support/file_server.hpp"

namespace hm::kb {
namespace {
using namespace std::chrono_literals;
using test::Blob;
using test::FileServer;

// A name is split only when it has folder, stem, underscore, four-digit year, hyphen, two-digit
// month and lower-case .zim in that order; otherwise there is no result, and resolving keeps the
// pinned address.
TEST(ZimDatedName, SplitsOnlyFullyDatedNames) {
  struct Case {
    std::string url;
    // The listing keeps its final slash and the stem loses the underscore before the date:
    // a_b_2026-05.zim gives the stem a_b, since only the last underscore separates the date.
    std::optional<std::pair<std::string, std::string>> want;  // listing, stem
  };
  const std::vector<Case> cases = {
      {"https://download.kiwix.org/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim",
       std::pair{"https://download.kiwix.org/zim/wikipedia/", "wikipedia_en_simple_all_nopic"}},
      {"https://d.example/zim/wikipedia/wikipedia_en_medicine_nopic_2026-04.zim",
       std::pair{"https://d.example/zim/wikipedia/", "wikipedia_en_medicine_nopic"}},
      {"http://h/x_1999-12.zim", std::pair{"http://h/", "x"}},       // one-character stem
      {"http://h/a_b_2026-05.zim", std::pair{"http://h/", "a_b"}},   // stem holding "_"
      {"http://h/zim/wikipedia_en_simple_all_nopic.zim", std::nullopt},  // no date
      {"http://h/zim/w_2026-5.zim", std::nullopt},                       // one-digit month
      {"http://h/zim/w_26-05.zim", std::nullopt},
      {"http://h/zim/_2026-05.zim", std::nullopt},        // empty stem
      {"http://h/zim/w-2026-05.zim", std::nullopt},       // "-" instead of "_"
      {"http://h/zim/w_2026-05.ZIM", std::nullopt},
      {"http://h/zim/w_2026-05.zim.sha256", std::nullopt},
      {"http://h/zim/w_2026_05.zim", std::nullopt},
      {"http://h/zim/w_2o26-05.zim", std::nullopt},
      {"w_2026-05.zim", std::nullopt},                    // no "/"
      {"/w_2026-05.zim", std::nullopt},                   // empty folder part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = detail::dated_name(c.url);
    // Stops the test on a mismatch, so the dereference of want below can't hit an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->listing, c.want->first);
      EXPECT_EQ(got->stem, c.want->second);
    }
  }
}

TEST(ZimNewestEdition, GreatestDateOfTheStemAnywhereInTheText) {
  const std::string stem = "wikipedia_en_simple_all_nopic";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // Year and month have fixed widths, so plain string comparison is also date order: 2026-10 beats
  // 2026-09 because 1 is greater than 0 at the sixth character.
  const std::vector<Case> cases = {
      {"three editions",
       "<a href=\"" + stem + "_2025-12.zim\">" + stem + "_2025-12.zim</a>\n<a href=\"" + stem + "_2026-06.zim\">x</a>" +
           "<a href=\"" + stem + "_2026-04.zim\">x</a>",
       "2026-06"},
      {"months compare as text", stem + "_2026-09.zim " + stem + "_2026-10.zim", "2026-10"},
      {"companion files count", stem + "_2026-07.zim.sha256 " + stem + "_2026-07.zim.torrent", "2026-07"},
      {"glued to other text", "xx" + stem + "_2024-01.zimyy", "2024-01"},
      {"other stems only",
       "wikipedia_en_simple_all_maxi_2026-09.zim wikipedia_en_medicine_nopic_2026-09.zim", std::nullopt},
      {"stem followed by something else",
       stem + "-2026-09.zim " + stem + "_2026-9.zim " + stem + "_2026-09.zip " + stem + "_extra_2026-09.zim " + stem +
           "_2026-09", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::newest_edition(c.text, stem), c.want);
  }
}

TEST(ZimNewestEdition, OccurrencesSplitAcrossPiecesAreFound) {
  const std::string stem = "w_en";
  const std::string text = "junk w_en_2026-03.zim more w_en_2025-12.zim w_en_2027-01.zim end";
  // The text is 64 bytes and the newest name fills offsets 44 to 59. A piece size of 50 cuts that
  // name after six bytes, and size 1 cuts it at every byte, so the scanner must carry unfinished
  // matches from one feed to the next.
  for (size_t size = 1; size <= text.size(); ++size) {
    EditionScanner s(stem);
    for (size_t at = 0; at < text.size(); at += size) s.feed(std::string_view(text).substr(at, size));
    EXPECT_EQ(s.newest(), std::optional<std::string>("2027-01")) << "piece size " << size;
  }
}

class ZimResolveTest : public ::testing::Test {
 protected:
  schema::ZimCatalogEntry entry(const std::string& url) {
    // Only the address varies; the id matters too, because the warning checked below names it.
    return schema::ZimCatalogEntry{"wikipedia_en_simple", "Simple", "d", 1, url, "wikipedia_en_simple_all_nopic.zim"};
  }
  std::string pinned() const { return server.url("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim"); }

  // Resolves with stderr captured; `warnings` receives the warning lines.
  std::string resolve(const std::string& url, std::vector<std::string>& warnings,
                      std::chrono::milliseconds timeout = kListingTimeout) {
    ::testing::internal::CaptureStderr();
    auto out = resolve_download_url(entry(url), timeout);
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t at = 0;
    // Each turn resumes at the end of the line just taken, so a warning is collected once. If the
    // last line has no newline, end is npos: substr takes the rest and the next find ends the
    // loop.
    while ((at = err.find("hollowmere_ai.kb.zim: WARNING: ", at)) != std::string::npos) {
      auto end = err.find('\n', at);
      warnings.push_back(err.substr(at, end - at));
      at = end;
    }
    return out;
  }

  FileServer server;
};

TEST_F(ZimResolveTest, NewestEditionOfTheListingIsChosen) {
  const std::string s = "wikipedia_en_simple_all_nopic";
  struct Case {
    const char* name;
    std::string listing;
    std::string want_name;  // empty: the pinned address
  };
  // The listing outranks the pinned date: with 2025-11 and 2026-01 on offer, 2026-01 wins although
  // 2026-05 is pinned. The pinned address returns only when the stem has no edition there.
  const std::vector<Case> cases = {
      {"newer editions", s + "_2025-12.zim " + s + "_2026-04.zim " + s + "_2026-06.zim", s + "_2026-06.zim"},
      {"only older ones", s + "_2025-11.zim " + s + "_2026-01.zim", s + "_2026-01.zim"},
      {"no edition of the stem", "wikipedia_en_all_nopic_2026-09.zim", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/zim/wikipedia/", Blob{.body = "<html><pre>" + c.listing + "</pre></html>", .content_type = "text/html"});
    std::vector<std::string> warnings;
    auto got = resolve(pinned(), warnings);
    EXPECT_EQ(got, c.want_name.empty() ? pinned() : server.url("/zim/wikipedia/" + c.want_name));
    EXPECT_TRUE(warnings.empty());
  }
  // Three cases leave three requests, so each resolution asks once and reuses no earlier listing.
  EXPECT_EQ(server.requests_for("/zim/wikipedia/").size(), cases.size());
}

TEST_F(ZimResolveTest, ListingBehindRedirectsIsFollowed) {
  FileServer mirror;
  // The dated file appears only in the mirror's listing, so finding 2026-08 proves the redirect
  // was followed.
  server.redirect("/zim/wikipedia/", mirror.url("/mirror/wikipedia/"), 302);
  mirror.serve("/mirror/wikipedia/", Blob{.body = "wikipedia_en_simple_all_nopic_2026-08.zim"});
  std::vector<std::string> warnings;
  // The result is under the listing address asked for, not the mirror's.
  EXPECT_EQ(resolve(pinned(), warnings), server.url("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-08.zim"));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ZimResolveTest, UndatedPinnedNameMakesNoRequest) {
  std::vector<std::string> warnings;
  auto url = server.url("/zim/wikipedia/wikipedia_en_simple_all_nopic.zim");
  EXPECT_EQ(resolve(url, warnings), url);
  // Without a date there is no stem to look up, so the address comes back before any network use,
  // and this isn't a failure worth a warning.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(ZimResolveTest, FailuresFallBackToThePinnedAddressWithOneWarning) {
  FileServer gone;
  const std::string gone_pinned = gone.url("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim");
  // Stopping the server leaves an address where connections are refused.
  gone.stop();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string url;
    std::chrono::milliseconds timeout;
    // Empty where the wording isn't fixed: find of an empty string returns 0, so that check passes
    // for any reason.
    std::string reason_has;
  };
  // Cases share one server and run in order, with most setups giving the listing path a new
  // behaviour. The one-second timeout keeps the two silent cases short, well below the 60-second
  // delay of the first.
  const std::vector<Case> cases = {
      {"404", [&] { server.fail("/zim/wikipedia/", 404, "no"); }, pinned(), kListingTimeout, "404"},
      {"503", [&] { server.fail("/zim/wikipedia/", 503); }, pinned(), kListingTimeout, "503"},
      {"refused connection", [] {}, gone_pinned, kListingTimeout, ""},
      {"no answer", [&] { server.serve("/zim/wikipedia/", Blob{.body = "x", .head_delay = 60s}); }, pinned(), 1s,
       "Timed out"},
      {"silent after the head",
       [&] {
         // The newest name has already been sent when the body stalls, yet the pinned address is
         // expected: a listing counts only once it is complete.
         server.serve("/zim/wikipedia/",
                      Blob{.body = "wikipedia_en_simple_all_nopic_2026-09.zim", .content_length = 100000, .stall = true});
       },
       pinned(), 1s, "Timed out"},
      {"cut short",
       [&] { server.serve("/zim/wikipedia/", Blob{.body = "wikipedia_en_simple_all_nopic_2026-09.zim", .content_length = 5000}); },
       pinned(), kListingTimeout, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve(c.url, warnings, c.timeout), c.url);
    // ASSERT rather than EXPECT, since the lines below index warnings[0].
    ASSERT_EQ(warnings.size(), 1u);
    const std::string prefix = "hollowmere_ai.kb.zim: WARNING: Could not resolve latest ZIM for wikipedia_en_simple (";
    EXPECT_EQ(warnings[0].substr(0, prefix.size()), prefix) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("); using pinned URL")) << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason_has), std::string::npos) << warnings[0];
  }
}

}  // namespace
}  // namespace hm::kb
