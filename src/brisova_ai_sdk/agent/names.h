// names.h - module-level names that the agent's functions read at call time.
#pragma once

#include "frame.h"

namespace agent::names {

// Each constant pairs a C++ identifier with the Python name it looks up, so the string must match
// what module.cpp binds in the module. As inline constants they are one object shared by the
// sources that include this header.
inline const frame::Name BaseModel{"BaseModel"};
inline const frame::Name Field{"Field"};
inline const frame::Name StructuredTool{"StructuredTool"};
inline const frame::Name AgentExecutor{"AgentExecutor"};
inline const frame::Name ChatOpenAI{"ChatOpenAI"};
inline const frame::Name ChatPromptTemplate{"ChatPromptTemplate"};
inline const frame::Name MessagesPlaceholder{"MessagesPlaceholder"};
inline const frame::Name format_to_openai_tool_messages{"format_to_openai_tool_messages"};
inline const frame::Name OpenAIToolsAgentOutputParser{"OpenAIToolsAgentOutputParser"};
inline const frame::Name AIMessage{"AIMessage"};
inline const frame::Name HumanMessage{"HumanMessage"};
inline const frame::Name get_openai_callback{"get_openai_callback"};
// This class is created while the module is being set up, so C++ code reaches it through its name.
inline const frame::Name CustomRunnableAgent{"CustomRunnableAgent"};

inline const frame::Name execute_mysql_query{"execute_mysql_query"};
inline const frame::Name get_mysql_database_schema{"get_mysql_database_schema"};
inline const frame::Name get_pgdb_schema{"get_pgdb_schema"};
inline const frame::Name execute_pgdb_query{"execute_pgdb_query"};
inline const frame::Name get_mssql_db_schema{"get_mssql_db_schema"};
inline const frame::Name execute_mssql_query{"execute_mssql_query"};
inline const frame::Name execute_code{"execute_code"};

inline const frame::Name BrisovaAPIHandler{"BrisovaAPIHandler"};
inline const frame::Name send_user_question{"send_user_question"};
// Shares its identifier with the FunctionDef in functions.h; the nested namespace keeps them
// apart. Reading this one gives whatever the module holds under that name at the call, not the C++
// definition directly.
inline const frame::Name create_chat_openai_instance{"create_chat_openai_instance"};

}  // namespace agent::names
