"""The agent framework's line installed beside the tests (0.3, or 1.x with langchain-classic) and
where that line keeps each name the agent module binds from it."""

import importlib
import importlib.metadata

LINE_1 = int(importlib.metadata.version("langchain").split(".")[0]) >= 1

# name: (module on the 0.3 line, module on the 1.x line), in the order the agent module binds them
LOCATIONS = {
    "BaseModel": ("langchain.pydantic_v1", "pydantic"),
    "Field": ("langchain.pydantic_v1", "pydantic"),
    "StructuredTool": ("langchain.tools", "langchain_core.tools"),
    "AgentExecutor": ("langchain.agents", "langchain_classic.agents"),
    "ChatOpenAI": ("langchain_openai", "langchain_openai"),
    "ChatPromptTemplate": ("langchain.prompts", "langchain_core.prompts"),
    "MessagesPlaceholder": ("langchain.prompts", "langchain_core.prompts"),
    "format_to_openai_tool_messages": ("langchain.agents.format_scratchpad.openai_tools",
                                       "langchain_classic.agents.format_scratchpad.openai_tools"),
    "OpenAIToolsAgentOutputParser": ("langchain.agents.output_parsers.openai_tools",
                                     "langchain_classic.agents.output_parsers.openai_tools"),
    "AIMessage": ("langchain_core.messages", "langchain_core.messages"),
    "HumanMessage": ("langchain_core.messages", "langchain_core.messages"),
    "RunnableAgent": ("langchain.agents.agent", "langchain_classic.agents.agent"),
    "get_openai_callback": ("langchain_community.callbacks", "langchain_community.callbacks"),
}


def framework_name(name):
    """The object the installed line keeps under `name`, imported as an application would."""
    return getattr(importlib.import_module(LOCATIONS[name][LINE_1]), name)
