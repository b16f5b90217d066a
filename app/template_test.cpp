/*
 * Checks template parsing and rendering, and the column detection they rest on, against small CSV
 * texts. listOf() turns a text into a list, detectColumns() or peopleOf() supplies its columns,
 * and parse() and render() follow from those. The two table tests trace each case, so a failure
 * names its template or CSV. The variant test counts draws over many rows instead of expecting
 * particular choices.
 */
#include "app/template.h"

#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace morvel::app {
namespace {

ContactList listOf(const std::string& csv) {
  auto got = parseContacts(csv);
  // EXPECT rather than ASSERT, which only works in a function returning void; a bad CSV is
  // reported and the test goes on.
  EXPECT_FALSE(got.error);
  return std::move(got.value);
}

// The title row stays in the list here, so 张三 is row 1. The last two titles hold a bar and closing
// braces, which no template can name, and 李四 has no company for the missing-field case.
const std::string kTitled = "姓名,手机号,公司,订单号, Note |x ,}}\n"
                            "张三,+86138,Acme <b>,A-1,n1,q\n"
                            "李四,+86139,,A-2,n2,q\n";
const std::string kUntitled = "张三,+86138,Acme\n";

// Each case: the template, the list, the row, and the message, or the skip's field, or the
// template's error.
TEST(Template, FieldsVariantsMissingAndUnknown) {
  struct Case {
    std::string tmpl;
    const std::string* csv;
    std::size_t row;
    std::string want;
    std::string missing = {};
    std::optional<Error> error = {};
  };
  const Case cases[] = {
      {"你好 {{name}}，{{公司}} 的订单 {{ 订单号 }}", &kTitled, 1,
       "你好 张三，Acme <b> 的订单 A-1"},
      {"{{name}} {{姓名}} {{手机号}}", &kTitled, 1, "张三 张三 +86138"},
      {"{{公司}}", &kTitled, 2, "", "公司"},
      {"{{name}}!", &kTitled, 2, "李四!"},
      {"{{Name}}", &kTitled, 1, "", "", Error{"unknown_field", "Name"}},
      {"{{  客户 }}", &kTitled, 1, "", "", Error{"unknown_field", "客户"}},
      {"a {{ Note | Note }} b", &kTitled, 1, "a  Note  b"}, // a bar makes a variant, never a title
      {"{{}}}", &kTitled, 1, "{{}}}"},
      {"{{ }}", &kTitled, 1, "{{ }}"},
      {"open {{公司", &kTitled, 1, "open {{公司"},
      {"{{na{{name}}me}}", &kTitled, 1, "{{na张三me}}"},
      {"{{|}}", &kTitled, 1, ""},
      {"{{x|x}}{{y}}", &kUntitled, 0, "x{{y}}"},
      {"hi {{name}}, {{公司}} {{ name }}", &kUntitled, 0, "hi 张三, {{公司}} {{ name }}"},
      {"{{name}}", &kUntitled, 0, "张三"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    const ContactList list = listOf(*c.csv);
    const Columns columns = detectColumns(list);
    auto t = Template::parse(c.tmpl, columns);
    EXPECT_EQ(t.error, c.error);
    if (t.error)
      continue;
    std::string missing;
    // Any seed would do, since the choices within each variant of the table are equal. `missing`
    // is new for each case because render() leaves it alone on success.
    EXPECT_EQ(t.value.render(list, c.row, 7, &missing), c.want);
    EXPECT_EQ(missing, c.missing);
  }
}

TEST(Template, FieldsUsedInOrder) {
  const ContactList list = listOf(kTitled);
  auto t = Template::parse("{{订单号}} {{name}} {{公司}} {{订单号}} {{a|b}}", detectColumns(list));
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.value.fields(), (std::vector<std::string>{"订单号", "name", "公司"}));
}

// The same seed, row and place give the same choice each time, whoever asks; over many rows each
// choice comes about equally often, and two variants of one template draw apart.
TEST(Template, VariantsAreFixedPerContactAndEven) {
  ContactList list;
  for (int i = 0; i < 30000; ++i)
    list.add("n", "1");
  // The last variant adds nothing or "!", so a message is 2 or 3 bytes long; `bang` counts the
  // long ones.
  auto t = Template::parse("{{a|b|c}}{{a|b|c}}{{|!}}", Columns{});
  ASSERT_FALSE(t.error);
  std::map<char, int> first;
  int same = 0, bang = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string m = t.value.render(list, i, 42);
    EXPECT_EQ(m, t.value.render(list, i, 42));
    ++first[m[0]];
    // Two independent draws from three choices agree one time in three, about 10000 of the 30000
    // rows; variants sharing a draw would agree in all of them.
    same += m[0] == m[1];
    bang += m.size() == 3;
  }
  for (char c : {'a', 'b', 'c'})
    EXPECT_NEAR(first[c], 10000, 500) << c;
  EXPECT_NEAR(same, 10000, 500);
  EXPECT_NEAR(bang, 15000, 600);
  int moved = 0;
  // There are 3 * 3 * 2 = 18 possible messages, so about 17 in 18 rows, 283 of 300, should change
  // with the seed.
  for (std::size_t i = 0; i < 300; ++i)
    moved += t.value.render(list, i, 42) != t.value.render(list, i, 43);
  EXPECT_GT(moved, 200) << "another seed draws again";
}

TEST(Template, ApplyTemplateAsBefore) {
  EXPECT_EQ(applyTemplate("{{na{{name}}me}} {{ name }}", "Q"), "{{naQme}} {{ name }}");
}

// The run reads name and number from the first two fields whatever columns the titles name;
// the title row is no contact, and every column is still there for the template.
TEST(Template, PeopleOfATitledListPutNameAndNumberFirst) {
  People p =
      peopleOf(listOf("公司,手机号码,客户,公司, 备注 \nAcme,+86138,张三,dup,\nB,+86139,李四,,x\n"));
  ASSERT_TRUE(p.found.titled);
  ASSERT_EQ(p.list.size(), 2u);
  EXPECT_EQ(p.list[0], (ContactView{"张三", "+86138"}));
  EXPECT_EQ(p.list[1], (ContactView{"李四", "+86139"}));
  EXPECT_EQ(fieldTitles(p.found), (std::vector<std::string>{"公司", "备注"}));
  auto t = Template::parse("{{name}}/{{公司}}/{{备注}}", p.columns);
  ASSERT_FALSE(t.error);
  // Row 0 has a company but an empty 备注, the last field, so even the text already built is not
  // returned.
  EXPECT_EQ(t.value.render(p.list, 0, 1), "");
  EXPECT_EQ(t.value.missingIn(p.list, 0), "备注");
  EXPECT_EQ(t.value.render(p.list, 1, 1), "李四/B/x");
  EXPECT_EQ(t.value.missingIn(p.list, 1), "");
  // The number's own title still works: it is column 3 of the rearranged list, behind the two
  // untitled columns and 公司.
  EXPECT_EQ(Template::parse("{{手机号码}}", p.columns).value.render(p.list, 1, 1), "+86139");

  const People plain = peopleOf(listOf("张三,+86138,Acme\n"));
  EXPECT_FALSE(plain.found.titled);
  EXPECT_EQ(plain.list, listOf("张三,+86138,Acme\n"));
  EXPECT_TRUE(fieldTitles(plain.found).empty());
  EXPECT_EQ(Template::parse("{{公司}}", plain.columns).value.missingIn(plain.list, 0), "");
}

TEST(Columns, TitleRowDetection) {
  struct Case {
    std::string csv;
    bool titled;
    std::size_t name, phone;
    std::vector<std::string> ignored;
  } cases[] = {
      {"Name,Phone\na,1\n", true, 0, 1, {}},
      {"a,+1\n", false, 0, 1, {}},
      {"a,one 2\n", false, 0, 1, {}},
      {"公司,姓名,备注,手机号码\n", true, 1, 3, {}},
      {"Company, Mobile ,x\n", true, 0, 1, {}},
      {"客户,WhatsApp,TEL,客户\n", true, 0, 1, {"客户"}},
      {"x,y,Phone,phone,Contact\n", true, 4, 2, {"phone"}},
      {"x,\n", true, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const Columns got = detectColumns(listOf(c.csv));
    EXPECT_EQ(got.titled, c.titled);
    EXPECT_EQ(got.nameColumn, c.name);
    EXPECT_EQ(got.phoneColumn, c.phone);
    EXPECT_EQ(got.ignoredTitles, c.ignored);
  }
  // peopleOf() relies on this: it subtracts the title row from the size of a titled list, which
  // would wrap around on an empty one.
  EXPECT_FALSE(detectColumns(ContactList()).titled);
}

} // namespace
} // namespace morvel::app
