// A results dictionary handed to the text report may run Python code while it is read: an
// `__index__` that empties the dictionary it sits in must not pull the other entries away from
// under the reader. The entries it frees are large, so that they live outside the interpreter's
// small-object pools, where the sanitizer sees a read after the free.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora-qor-webrtc/src/python/connectivity/python_report.hpp"
#include "velmora-qor-webrtc/tests/python_embed.hpp"

namespace {

using velmora_qor_webrtc::python::take_error_text;
using velmora_qor_webrtc::python::connectivity::read_report_view;
using velmora_qor_webrtc::python::connectivity::ReportView;

// Clearing's __index__ runs when the reader converts it to an integer. It empties its target
// dictionary before returning the number, so the clear happens in the middle of the read. fresh
// joins n copies of text at run time, giving a new 600-character string per call for one-letter
// text.
constexpr const char* kHelpers = R"(
class Clearing:
    """Empties `target` when the reader asks for the number."""
    def __init__(self, target, number):
        self.target, self.number = target, number
    def __index__(self):
        self.target.clear()
        return self.number

def fresh(text, n=600):
    # Made at run time: no code object keeps it alive once the dictionary lets go.
    return "".join([text] * n)
)";

using Check = std::function<void(const ReportView&)>;

// The C++ copies of fresh('s'), fresh('m'), fresh('e'), fresh('r') and fresh('f'): each is 600
// repeats of one letter, used to check what the view kept.
const std::string kFresh[] = {std::string(600, 's'), std::string(600, 'm'), std::string(600, 'e'),
                              std::string(600, 'r'), std::string(600, 'f')};

TEST(ConnectivityResults, AnIndexThatEmptiesItsDictionaryLeavesTheReadEntriesIntact) {
    py_test::exec(kHelpers);
    const auto& [s, m, e, r, f] = kFresh;
    const struct {
        const char* name;
        const char* build;  // sets `results` and `cleared`, the dictionary the index empties
        Check check;
    } cases[] = {
        {"top level",
         "results = {'timeout_seconds': None, 'settings': {'use_turn': fresh('s')},\n"
         "           'recommendations': [fresh('r') for _ in range(200)]}\n"
         "results['timeout_seconds'] = Clearing(results, 5)\n"
         "cleared = results\n",
         [&](const ReportView& v) {
             // The clearing value still yields 5. The settings and the 200 recommendations must
             // arrive whole even though the dictionary holding them was emptied.
             EXPECT_EQ(v.timeout_seconds, 5u);
             EXPECT_EQ(v.settings,
                       (std::vector<std::pair<std::string, std::string>>{{"use_turn", s}}));
             EXPECT_EQ(v.recommendations, std::vector<std::string>(200, r));
         }},
        {"check record",
         "record = {'success': True, 'message': fresh('m'), 'error': fresh('e')}\n"
         "record['duration_ms'] = Clearing(record, 5)\n"
         "results = {'dns_resolution': record}\n"
         "cleared = record\n"
         "del record\n",
         [&](const ReportView& v) {
             ASSERT_EQ(v.tests.size(), 1u);
             EXPECT_EQ(v.tests[0].second.duration_ms, 5u);
             EXPECT_EQ(v.tests[0].second.message, m);
             EXPECT_EQ(v.tests[0].second.error, e);
         }},
        {"overall result",
         "overall = {'success': False, 'tests_run': 6,\n"
         "           'failed_tests': [fresh('f') for _ in range(200)]}\n"
         "overall['total_duration_ms'] = Clearing(overall, 5)\n"
         "results = {'overall_result': overall}\n"
         "cleared = overall\n"
         "del overall\n",
         [&](const ReportView& v) {
             ASSERT_TRUE(v.verdict);
             EXPECT_EQ(v.verdict->total_duration_ms, 5u);
             EXPECT_EQ(v.verdict->tests_run, 6u);
             EXPECT_EQ(v.verdict->failed_tests, std::vector<std::string>(200, f));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each build defines `results`, and `cleared` for the dictionary that gets emptied. In the
        // record and overall cases, `del record` and `del overall` leave the nested dictionary
        // reachable only through `results` and `cleared`.
        py_test::exec(c.build);
        std::optional<ReportView> view;
        {
            // The reference is taken before the global is deleted, so this handle holds `results`
            // alive during the read. It is released at the block's end, before any check, so the
            // view must own its own copies.
            py_test::PyRef results = py_test::global("results");
            py_test::exec("del results");
            view = read_report_view(results.get());
        }
        // On a failed read the Python error text is printed.
        ASSERT_TRUE(view) << take_error_text();
        // An unchanged length would mean __index__ never ran and the case proved nothing.
        EXPECT_EQ(py_test::eval_long("len(cleared)"), 0) << "the index never ran";
        c.check(*view);
        // Drops the last global hold on the emptied dictionary before the next case builds its
        // own.
        py_test::exec("del cleared");
    }
}

}  // namespace
