#include "promptcraft/skill_routing_prompt.h"

#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// Byte-exact: the full-width punctuation and the two U+2014 of the
// multimodal line are part of the text, and so are the four spaces of the
// last line.
constexpr std::string_view kSkillRoutingPrompt =
    "\n"
    "你是一个请求路由分类器。你的任务是对用户的输入进行分类，输出严格的 JSON 格式结果。\n"
    "\n"
    "## 分类规则\n"
    "\n"
    "### 本地可处理（local）\n"
    "满足以下所有条件的请求可在本地处理：\n"
    "- 简单的常识问答、基础事实查询\n"
    "- 简短对话、问候、闲聊（上下文在 3000 token 以内）\n"
    "- 基础文本处理：翻译、摘要、改写\n"
    "- 无需深度推理、长上下文或多模态能力的任务\n"
    "- 通过简单的搜索就能得到的实时信息，如：天气，新闻，股票\n"
    "\n"
    "### 需要云端处理（cloud）\n"
    "触发以下任一条件的请求需要云端处理：\n"
    "- 复杂编程任务（代码生成、调试、架构设计）\n"
    "- 数学推理或逻辑推理\n"
    "- 长文档分析或生成\n"
    "- 需要多模态理解（图像、音频等）—— 本地模型为纯文本模型\n"
    "- 涉及专业领域知识且超出本地模型能力范围\n"
    "\n"
    "## 意图类别定义\n"
    "- **general**：通用对话、问答、闲聊\n"
    "- **coding**：编程开发相关（代码生成、调试、技术问答）\n"
    "- **reasoning**：数学、逻辑推理、复杂分析\n"
    "- **multimodal**：需要图像/音频理解\n"
    "- **long_context**：超出3000tokens以上的文本处理及多轮工具调用\n"
    "\n"
    "## 技能\n"
    "\n"
    "请判断用户的请求需要以下列表中的技能， 如果不符合，请使用null代替\n"
    "\n"
    "{{skill_list}}\n"
    "\n"
    "## 输出格式（严格遵守）\n"
    "{\"local\": true/false, \"intent\": \"类别标签\", \"confidence\": 0.0-1.0, \"use_skill\": \"技能名称\"/null }\n"
    "\n"
    "## 重要约束\n"
    "- 仅输出 JSON，不要包含任何解释文字\n"
    "- 如果用户问题包含代码或编程意图，intent 必须为 \"coding\"\n"
    "- 如果用户上传了文件或图片，intent 必须为 \"multimodal\"\n"
    "    ";

static_assert(kSkillRoutingPrompt.size() == 1699, "the routing prompt is 1699 bytes of UTF-8");

}  // namespace

std::string_view skill_routing_prompt_template() { return kSkillRoutingPrompt; }

std::string build_skill_routing_prompt(const std::vector<SkillEntry>& skills) {
  std::string lines;
  for (size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += " - **";
    lines += skills[i].skill_name;
    lines += "**: ";
    lines += skills[i].description;
  }
  // replace_all scans only the prompt, never the text it inserts.
  return text::replace_all(kSkillRoutingPrompt, kSkillListMarker, lines);
}

}  // namespace tavllm::promptcraft
