#include <gtest/gtest.h>

#include "tessel-guacd/src/arg_names.hpp"
#include "tessel-guacd/src/mimetypes.hpp"
#include "tessel-guacd/src/preparation.hpp"
#include "tessel-guacd/src/screen_size.hpp"

namespace tessel_guacd {
namespace {

const LogContext kCtx{"chan-1", "conv-1", 7};

struct UserNameCase {
    const char* name;
    ParamMap before;
    ParamMap after;
};

TEST(RdpUserNameForms, SplitDomainOrMarkAzureAd) {
    const std::vector<UserNameCase> cases = {
        {"domain split, protocol in capitals",
         {{"protocol", "RDP"}, {"username", "CORP\\alice"}},
         {{"protocol", "RDP"}, {"username", "alice"}, {"domain", "CORP"}}},
        {"split at the first of several backslashes",
         {{"protocol", "rdp"}, {"username", "CORP\\ops\\alice"}},
         {{"protocol", "rdp"},
          {"username", "ops\\alice"},
          {"domain", "CORP"},
          {kSplitUserNameKey, "CORP\\ops\\alice"}}},
        {"a user part in the Azure AD form is still the split's",
         {{"protocol", "rdp"}, {"username", "CORP\\AzureAD\\bob"}},
         {{"protocol", "rdp"},
          {"username", "AzureAD\\bob"},
          {"domain", "CORP"},
          {kSplitUserNameKey, "CORP\\AzureAD\\bob"}}},
        {"a user name written since the split is split afresh",
         {{"protocol", "rdp"},
          {"username", "NEW\\ops\\bob"},
          {"domain", "CORP"},
          {kSplitUserNameKey, "CORP\\ops\\alice"}},
         {{"protocol", "rdp"},
          {"username", "ops\\bob"},
          {"domain", "NEW"},
          {kSplitUserNameKey, "NEW\\ops\\bob"}}},
        {"so is a domain written since",
         {{"protocol", "rdp"},
          {"username", "ops\\alice"},
          {"domain", "EAST"},
          {kSplitUserNameKey, "CORP\\ops\\alice"}},
         {{"protocol", "rdp"}, {"username", "alice"}, {"domain", "ops"}}},
        {"empty domain part",
         {{"protocol", "rdp"}, {"username", "\\bob"}},
         {{"protocol", "rdp"}, {"username", "bob"}, {"domain", ""}}},
        {"Azure AD form",
         {{"protocol", "rdp"}, {"username", "AzureAD\\bob"}},
         {{"protocol", "rdp"}, {"username", "AzureAD\\bob"}, {"security", "aad"}}},
        {"local Azure AD form",
         {{"protocol", "rdp"}, {"username", ".\\AzureAD\\bob"}},
         {{"protocol", "rdp"}, {"username", ".\\AzureAD\\bob"}, {"security", "aad"}}},
        {"other protocols are left alone",
         {{"protocol", "vnc"}, {"username", "CORP\\alice"}},
         {{"protocol", "vnc"}, {"username", "CORP\\alice"}}},
        {"no protocol is left alone", {{"username", "CORP\\alice"}}, {{"username", "CORP\\alice"}}},
        {"plain user name",
         {{"protocol", "rdp"}, {"username", "alice"}},
         {{"protocol", "rdp"}, {"username", "alice"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParamMap params = c.before;
        apply_rdp_user_name_forms(params, kCtx);
        EXPECT_EQ(params, c.after);
        apply_rdp_user_name_forms(params, kCtx);
        EXPECT_EQ(params, c.after) << "a second handshake must change nothing";
    }
}

struct ScreenCase {
    const char* name;
    ParamMap params;
    std::vector<std::string> size_args;
};

TEST(ScreenSize, ResolvesFromKeysThenSizeThenDefaults) {
    const std::vector<ScreenCase> cases = {
        {"defaults", {}, {"1024", "768", "96"}},
        {"width alone", {{"width", "1280"}}, {"1280", "768", "96"}},
        {"size with two pieces", {{"size", "1920,1080"}}, {"1920", "1080", "96"}},
        {"size pieces trimmed of Unicode space",
         {{"size", " 1600 ,\t900\u3000,\u00A0120 "}},
         {"1600", "900", "120"}},
        {"size without a comma is ignored", {{"size", "1920"}}, {"1024", "768", "96"}},
        {"size fills only empty values",
         {{"width", "1440"}, {"height", ""}, {"size", "800,600,72"}},
         {"1440", "600", "72"}},
        {"a comma inside width gives its pieces",
         {{"width", "1024,768"}},
         {"1024", "768", "768", "96"}},
        {"values are not read as numbers", {{"width", "wide"}, {"dpi", "x"}}, {"wide", "768", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size_instruction_args(resolve_screen_size(c.params)), c.size_args);
    }
}

TEST(Mimetypes, JsonArrayElseCommaList) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {R"(["audio/L16"])", {"audio/L16"}},
        {R"(["audio/L8", "audio/L16"])", {"audio/L8", "audio/L16"}},
        {"[]", {}},
        {"audio/L8,,audio/L16", {"audio/L8", "audio/L16"}},
        {" a, b", {" a", " b"}},
        {"[1,2]", {"[1", "2]"}},
    };
    for (const auto& [value, types] : cases) {
        EXPECT_EQ(parse_mimetypes(value, kCtx), types) << value;
    }
}

TEST(ArgNames, NormaliseSeparatorsAndAsciiCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"enable-wallpaper", "enablewallpaper"},
        {"Enable_Wallpaper", "enablewallpaper"},
        {"read-only", "readonly"},
        {"Ä-Name", "Äname"},
    };
    for (const auto& [name, normalized] : cases) {
        EXPECT_EQ(normalize_arg_name(name), normalized) << name;
    }
}

struct UnrequestedCase {
    const char* name;
    ParamMap supplied;
    std::vector<std::string> requested;
    std::vector<std::string> dropped;
};

TEST(ArgNames, UnrequestedParametersAreReportedSortedByNormalisedKey) {
    const std::vector<UnrequestedCase> cases = {
        {"not asked for", {{"foo-bar", "1"}, {"hostname", "h"}}, {"hostname"}, {"foobar"}},
        {"sorted", {{"zeta", "1"}, {"Alpha", "2"}}, {}, {"alpha", "zeta"}},
        {"matched in normalised form", {{"enable_wallpaper", "true"}}, {"Enable-Wallpaper"}, {}},
        {"keys the handshake itself uses",
         {{"protocol", "rdp"},
          {"read-only", "true"},
          {"connectionid", "x"},
          {"width", "1"},
          {"height", "1"},
          {"dpi", "1"},
          {"size", "1,1"},
          {"audio", ""},
          {"video", ""},
          {"image", ""}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_unrequested_params(normalize_param_keys(c.supplied), c.requested),
                  c.dropped);
    }
}

}  // namespace
}  // namespace tessel_guacd
