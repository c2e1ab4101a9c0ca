/*
 * Tests the fake provider server itself, covering its multipart parser and its HTTP behaviour.
 * With no scripted reply queued, it answers by a fixed contract: 401 without a bearer token and
 * 200 with a chat reply or model list when a token is given. Once contract replies are switched
 * off, it answers 500. Paths under /_fake/ let a client script replies, list recorded requests and
 * reset the server, and these control requests are not recorded themselves.
 */
#include "fake_provider.h"

#include <gtest/gtest.h>

#include "core/net/http_client.h"
#include "fake_server.h"

namespace mirvel::fake {
namespace {

using namespace std::chrono_literals;

// Builds a client with default options and takes the value straight out of the returned result.
std::shared_ptr<const net::HttpClient> client() {
  return *net::HttpClient::create({});
}

TEST(FakeMultipart, ParsesPartsAndRefusesBrokenBodies) {
  std::vector<FormPart> parts;
  std::string error;
  // A file part with a filename and a Content-Type, then a plain field part, each opened by a --b
  // line, with --b-- closing the body.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nRIFF\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--b--\r\n";
  // The boundary parameter is quoted here and unquoted below, and both forms are read.
  ASSERT_TRUE(parse_multipart("multipart/form-data; boundary=\"b\"", body, parts, error)) << error;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].file_name, "a.wav");
  EXPECT_EQ(parts[0].data, "RIFF");
  EXPECT_EQ(parts[1].name, "model");
  EXPECT_EQ(parts[1].data, "m");

  parts.clear();
  // A part whose data never reaches a closing boundary line is refused.
  EXPECT_FALSE(parse_multipart("multipart/form-data; boundary=b",
                               "--b\r\nContent-Disposition: "
                               "form-data; name=\"x\"\r\n\r\nno end",
                               parts, error));
  // A Content-Type with no boundary parameter is refused even though the body itself is well
  // formed.
  EXPECT_FALSE(parse_multipart("multipart/form-data", body, parts, error));
}

class FakeProviderTest : public test::FakeServerTest {};

TEST_F(FakeProviderTest, ContractRepliesWithoutAScript) {
  auto c = client();
  // No bearer token is set, so the contract answers 401.
  auto no_key = c->send(net::Request::post_json(server.base_url("/v1/chat/completions"), "{}"));
  EXPECT_EQ(no_key->status, 401);

  auto keyed = net::Request::post_json(server.base_url("/v1/chat/completions"), "{}");
  keyed.bearer_auth("k");
  auto chat = c->send(keyed);
  EXPECT_EQ(chat->status, 200);
  EXPECT_NE(chat->body.find("fake reply"), std::string::npos);

  auto models = net::Request::get(server.base_url("/v1/models"));
  models.bearer_auth("k");
  EXPECT_EQ(c->send(models)->status, 200);

  // With contract replies off and nothing scripted, the same keyed request now gets 500.
  server.set_contract_replies(false);
  EXPECT_EQ(c->send(keyed)->status, 500);
  // Four requests were recorded (the 401, the chat, the model list and the 500), so contract
  // answers are recorded like any other request.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(FakeProviderTest, ControlPathsScriptAndReport) {
  auto c = client();
  // The script is a JSON array of replies, and path ties this one to /v1/stt.
  auto script = net::Request::post_json(
      server.base_url("/_fake/replies"),
      R"([{"status":418,"body":"teapot","content_type":"text/plain","path":"/v1/stt"}])");
  ASSERT_EQ(c->send(script)->status, 200);
  auto stt = net::Request::post_json(server.base_url("/v1/stt"), R"({"x":1})");
  auto answered = c->send(stt);
  EXPECT_EQ(answered->status, 418);
  EXPECT_EQ(answered->body, "teapot");

  auto listed = c->send(net::Request::get(server.base_url("/_fake/requests")));
  ASSERT_EQ(listed->status, 200);
  auto value = json::parse(listed->body);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->items.size(), 1u);  // control requests are not recorded
  EXPECT_EQ(value->items[0].find("path")->text, "/v1/stt");
  EXPECT_EQ(value->items[0].find("body")->text, R"({"x":1})");

  // Reset clears the recorded requests, so the count drops to zero.
  ASSERT_EQ(c->send(net::Request::post(server.base_url("/_fake/reset"), "text/plain", ""))->status,
            200);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace mirvel::fake
