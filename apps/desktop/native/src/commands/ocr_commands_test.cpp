// "recognize_image" and "get_ocr_languages" as the page calls them, on the fake engine with the
// program's real store: the reuse rule, the texts of every refusal, the event, and the locks.
#include "commands/ocr_commands.hpp"

#include "ocr/ocr_test_support.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using ocr::test_support::OcrTest;

// Without a language the key is left out altogether; an empty string is sent as "language":"",
// which is a case of its own in the reuse table below.
std::string recognize_args(const std::string& id, bool force, std::optional<std::string> language = {}) {
    nlohmann::json args{{"id", id}, {"force", force}};
    if (language) args["language"] = *language;
    return args.dump();
}

class RecognizeImageTest : public OcrTest {
  protected:
    void SetUp() override {
        OcrTest::SetUp();
        engine().set_languages({{"en-US", "English (United States)"}, {"zh-Hans-CN", "中文(简体，中国)"}});
        // These lines show how the text is put together: the double space between Latin words
        // stays, the space between the Chinese characters goes, and a newline joins the lines,
        // giving "Quarterly  report\n第三季度".
        engine().set_lines({{"Quarterly  report", {}}, {"第三 季度", {}}});
    }
    std::size_t announced() { return desk.world().shell.count("ocr_changed"); }
    // The expected answer as a string with its keys in a fixed order. Only the text is escaped, so
    // the language must be one that needs no escaping.
    std::string ocr_json(std::string_view text, std::string_view language, std::int64_t at) {
        return R"({"engineVersion":2,"text":)" + nlohmann::json(text).dump() + R"(,"language":")" +
               std::string(language) + R"(","recognizedAt":)" + std::to_string(at) + "}";
    }
};

// Goes through the refusals from the arguments to the store, and checks that none of them leaves a
// text or an event behind.
TEST_F(RecognizeImageTest, ArgumentsAndRefusals) {
    // Images 1 and 2 are live, item 3 is a text and image 4 is marked deleted. Item 3, image 4 and
    // an unknown id all get the same refusal.
    add_image(1);
    add_image(2);
    add_item({.id = item_id(3), .text = "a text"});
    add_image(4);
    sql(("UPDATE items SET deleted_at = 1 WHERE id = '" + item_id(4) + "'").c_str());
    // The length limit lies between these two: 65 bytes are refused as an invalid language, while
    // 64 get as far as the engine's own check.
    const std::string tag64(64, 'a'), tag65(65, 'a');
    expect_answers({
        refuses("recognize_image", R"({"force":false})",
                "invalid args `id` for command `recognize_image`: command recognize_image missing required "
                "key id"),
        refuses("recognize_image", R"({"id":")" + item_id(1) + R"("})",
                "invalid args `force` for command `recognize_image`: command recognize_image missing "
                "required key "
                "force"),
        refuses(
            "recognize_image", R"({"id":")" + item_id(1) + R"(","force":false,"language":7})",
            "invalid args `language` for command `recognize_image`: invalid type for `language`: expected a "
            "string, found an integer"),
        refuses("recognize_image", recognize_args(item_id(1), false, tag65), "识别语言无效"),
        // 64 bytes pass the check; the engine has no such language.
        refuses("recognize_image", recognize_args(item_id(1), false, tag64),
                "此识别语言不可用，请选择已安装的语言"),
        refuses("recognize_image", recognize_args(item_id(1), false, "x-broken"),
                "the language tag is malformed"),
        refuses("recognize_image", recognize_args(item_id(3), false), "图片已不存在"),
        refuses("recognize_image", recognize_args(item_id(4), true), "图片已不存在"),
        refuses("recognize_image", recognize_args("no-such-item", false), "图片已不存在"),
    });
    // Every refusal so far came before the engine read an image.
    EXPECT_TRUE(engine().recognised().empty());
    EXPECT_EQ(announced(), 0u);

    // The engine's failure; a store that cannot be read.
    engine().failures().fail("recognize", 1);
    expect_answers(
        {refuses("recognize_image", recognize_args(item_id(1), false), "图片文字识别失败，请重试")});
    break_items_table();
    // The table is broken for both requests, yet the texts differ: the unforced one fails on
    // looking for a stored text, the forced one skips that look and fails on the image.
    expect_answers({
        refuses("recognize_image", recognize_args(item_id(2), false), "无法读取识别结果"),
        refuses("recognize_image", recognize_args(item_id(2), true), "图片已不存在"),
    });
    // The delete and the count below need the table again.
    mend_items_table();

    // The image is deleted while the engine reads it: the text cannot be stored.
    engine().hold();
    auto& shell = desk.world().shell;
    // The call must be asynchronous, because the held engine keeps its answer back until the
    // release below.
    auto answer = shell.call_async("recognize_image", recognize_args(item_id(2), false));
    // Waiting until the engine is at work puts the delete after the image was loaded and before
    // its text is stored; an earlier delete would give the plain "图片已不存在" instead.
    ASSERT_TRUE(engine().wait_for_running(1));
    EXPECT_EQ(json_of(desk.call("delete_item", R"({"id":")" + item_id(2) + R"("})")), "null");
    engine().release();
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(answer); }));
    EXPECT_EQ(error_of(*answer), "图片已不存在或识别结果保存失败");
    EXPECT_EQ(announced(), 0u);
    // Neither the failed recognition of image 1 nor the late text of image 2 has left a row.
    EXPECT_EQ(query_int("SELECT count(*) FROM item_ocr"), 0);
}

TEST_F(RecognizeImageTest, ANewTextIsStoredAnnouncedAndTitlesItsImage) {
    add_image(1);
    // The clock moves on after the image was added, so recognizedAt can only match if it is the
    // time of the recognition.
    advance_ms(2500);
    const std::int64_t at = now_ms();
    expect_answers({answers("recognize_image", recognize_args(item_id(1), false),
                            ocr_json("Quarterly  report\n第三季度", "en-US", at))});
    // The item's title folds each run of white space into one space: the double space and the
    // newline of the answer's text both become single spaces here.
    EXPECT_EQ(text_of(1), "Quarterly report 第三季度");
    ASSERT_EQ(payloads("ocr_changed").size(), 1u);
    EXPECT_EQ(payloads("ocr_changed")[0], R"({"id":")" + item_id(1) + R"(","recognizedAt":)" +
                                              std::to_string(at) +
                                              R"(,"title":"Quarterly report 第三季度"})");

    // An image without text: an empty text is stored, the caption stays, the title is empty.
    add_image(2);
    // No lines at all is a success, not a failure: the answer has an empty text and still names
    // the language.
    engine().set_lines({});
    expect_answers(
        {answers("recognize_image", recognize_args(item_id(2), false), ocr_json("", "en-US", at))});
    EXPECT_EQ(text_of(2), "图片 · 900 × 300");
    EXPECT_EQ(payloads("ocr_changed").at(1),
              R"({"id":")" + item_id(2) + R"(","recognizedAt":)" + std::to_string(at) + R"(,"title":""})");
    // A failed emit changes nothing of the answer.
    desk.world().shell.failures().fail("emit", 1);
    // The request is forced because the empty text stored above would otherwise be handed back,
    // and no event would be sent that could fail.
    expect_answers({answers("recognize_image", recognize_args(item_id(2), true), ocr_json("", "en-US", at))});
}

// A stored text is reused only if its version is 2, the request is not forced, and its language is
// absent, empty or equal to the stored "zh-Hans". Each row changes one of these conditions.
TEST_F(RecognizeImageTest, AStoredTextIsHandedBackUnlessTheRequestAsksForAnother) {
    struct Case {
        std::string_view id;
        std::optional<std::uint32_t> stored_version;  // none: no version recorded (read as 0)
        std::optional<std::string> language;
        bool force;
        bool recognised;
    };
    const Case cases[] = {
        {"no language", 2, std::nullopt, false, false},
        {"an empty language", 2, "", false, false},
        {"the stored language, byte for byte", 2, "zh-Hans", false, false},
        {"another letter case", 2, "zh-hans", false, true},
        {"another language", 2, "zh-Hans-CN", false, true},
        {"an older version", 1, std::nullopt, false, true},
        {"no version", std::nullopt, std::nullopt, false, true},
        {"forced, even when it would be the same", 2, std::nullopt, true, true},
    };
    // Every language the rows ask for is installed, also "zh-hans" beside "zh-Hans", so a row that
    // does not reuse the text ends in a recognition and not in a refusal.
    engine().set_languages(
        {{"en-US", "English"}, {"zh-Hans", "中文（简体）"}, {"zh-hans", "中文"}, {"zh-Hans-CN", "中文"}});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Each row gets an image of its own, so a text recognised for one row cannot be reused by
        // the next.
        add_image(++n);
        add_ocr(n, "stored text", c.stored_version);
        // The engine's list and the event count grow over the whole loop, so each row is judged by
        // the difference.
        const std::size_t before = engine().recognised().size(), announced_before = announced();
        auto answer = desk.call("recognize_image", recognize_args(item_id(n), c.force, c.language));
        const auto text = nlohmann::json::parse(json_of(answer));
        EXPECT_EQ(engine().recognised().size() - before, c.recognised ? 1u : 0u);
        EXPECT_EQ(announced() - announced_before, c.recognised ? 1u : 0u);
        EXPECT_EQ(text["text"], c.recognised ? "Quarterly  report\n第三季度" : "stored text");
        EXPECT_EQ(text["engineVersion"], 2);
        // The fallback stands for a row without a language, which is recognised as en-US. The row
        // with an empty language never gets here as "", since it reuses the stored text.
        EXPECT_EQ(text["language"], c.recognised ? c.language.value_or("en-US") : "zh-Hans");
        // A reused text keeps the time it was stored with, which is 1; a new one carries the
        // clock's time.
        if (!c.recognised) {
            EXPECT_EQ(text["recognizedAt"], 1);
        }
    }
}

TEST_F(RecognizeImageTest, TheStoreIsFreeWhileTheEngineRunsAndRecognitionsQueueUp) {
    add_image(1);
    engine().hold();
    auto& shell = desk.world().shell;
    auto first = shell.call_async("recognize_image", recognize_args(item_id(1), false));
    // Both requests are for the same image and unforced, so whichever comes second can use what
    // the other stored.
    auto second = shell.call_async("recognize_image", recognize_args(item_id(1), false));
    ASSERT_TRUE(engine().wait_for_running(1));
    // The page lists the history while the image is being read.
    EXPECT_EQ(json_of(desk.call("query_history", R"({"query":{}})")).substr(0, 9), R"({"items":)");
    // The history was answered while both recognitions were still open, so the running engine does
    // not hold the lock on the store.
    EXPECT_FALSE(shell.answered(first) || shell.answered(second));
    engine().release();
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(first) && shell.answered(second); }));
    // The second waited for the first and then found its text.
    EXPECT_EQ(json_of(*first), json_of(*second));
    EXPECT_EQ(engine().recognised().size(), 1u);
    EXPECT_EQ(announced(), 1u);
}

// Two locks matter here, and the order in which they are taken decides which text the page gets
// when both are unusable.
TEST_F(RecognizeImageTest, UnusableLocksAnswerTheirTexts) {
    add_image(1);
    // The AppRuntime lock fails while the engine runs: the text is dropped.
    engine().hold();
    auto& shell = desk.world().shell;
    auto answer = shell.call_async("recognize_image", recognize_args(item_id(1), false));
    ASSERT_TRUE(engine().wait_for_running(1));
    // The lock breaks only once the engine is running, so the failure is met when the text is to
    // be stored.
    poison(*desk.state().runtime);
    engine().release();
    ASSERT_TRUE(shell.pump_until([&] { return shell.answered(answer); }));
    EXPECT_EQ(error_of(*answer), "数据锁不可用");
    expect_answers({refuses("recognize_image", recognize_args(item_id(1), false), "数据锁不可用")});
    EXPECT_EQ(announced(), 0u);

    // The AppRuntime lock is still unusable, yet the task lock's text is the answer: the task lock
    // is taken first. The language check comes before both, so its refusal is unchanged.
    poison(desk.app().process_wide().ocr_task_lock);
    expect_answers({
        refuses("recognize_image", recognize_args(item_id(1), true), "OCR 任务锁不可用"),
        refuses("recognize_image", recognize_args(item_id(1), false, std::string(65, 'a')), "识别语言无效"),
    });
    // The one recognition is the dropped one; the later requests were refused before reaching the
    // engine.
    EXPECT_EQ(engine().recognised().size(), 1u);
}

// The list keeps the engine's order, and each object has "name" before "tag".
TEST_F(RecognizeImageTest, LanguagesAreListedAsNameAndTag) {
    expect_answers({answers("get_ocr_languages", "{}",
                            R"json([{"name":"English (United States)","tag":"en-US"},)json"
                            R"json({"name":"中文(简体，中国)","tag":"zh-Hans-CN"}])json")});
    // Neither lock is needed.
    poison(*desk.state().runtime);
    // With both locks unusable the list must still be answered.
    poison(desk.app().process_wide().ocr_task_lock);
    engine().set_languages({});
    expect_answers({answers("get_ocr_languages", "{}", "[]")});
    // Each failure is used up by one call. The one at the start answers the first request before
    // the languages are asked for, which leaves the other for the second request.
    engine().failures().fail("languages", 1);
    engine().failures().fail("begin", 1);
    expect_answers({refuses("get_ocr_languages", "{}", "无法启动 Windows 离线文字识别"),
                    refuses("get_ocr_languages", "{}", "Windows 离线 OCR 不可用")});
}

}  // namespace
}  // namespace quorvel::desktop::commands
