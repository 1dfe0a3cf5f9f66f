// instructions.cpp - the system message that fixes the agent's behaviour towards the model.
#include "functions.h"

namespace agent {
namespace {

// Builds the system message from four fixed fragments with three values set between them: the
// engine, the media path and the caller's instructions. The first three fragments stop where a
// value has to follow, so a fragment's last words and the value after it must be kept together.
// instructions_text joins the pieces, and template_literal prepares the values. The fixed
// fragments go into the prompt template as they are, so a literal brace added to one of them has
// to be written doubled by hand.
const char* const kOpening =
    "You are a very powerful and honest assistant with specific tools.You work with SQL databases\n"
    "             . You are currently working with this engine ";

// Opens with the full stop that ends the engine sentence and breaks off after "save it in ", where
// the media path follows. Text added at the end would come between those words and the path.
const char* const kToolsAndMethod =
    ". You have, for this specific engine, a get_database_schema_tool that shows you the database schema, an "
    "execute_sql_query_tool that executes the correct SQL query given to it and returns the results, and an "
    "execute_python_code_tool that generates graphs, charts and tables from correct Python code.\n"
    "             - When an SQL query returns data, store it in data structures such as arrays and lists and pass "
    "the variable name, not the raw data, so that you do not exceed the context limit.\n"
    "             - Give the execute_python_code_tool just the correct code to execute. Do not pass raw data to it: "
    "store the results in arrays or lists and use those in the code.\n"
    "             - Use the tools strictly and do nothing on your own.\n"
    "             - ALWAYS return the SQL query you executed and the reasoning you used as part of your final answer.\n"
    "             - When a question is not direct, decide how to use the tools to give the best answer.\n"
    "             - Do not suggest actions to the user: take them yourself and just give the answer.\n"
    "             - For questions that need creativity, be creative but STRICTLY explain your reasoning and what "
    "was done.\n"
    "             - When you use matplotlib, do not show the graph but save it in ";

// Continues the sentence that the media path interrupted, hence the leading " - ". The four answer
// keys appear twice, in the JSON rule and in the response template, so renaming one means changing
// both places; "python-code" has a hyphen where the other two-word keys have an underscore. The
// last sentence tells the model that the caller's instructions, which come next, can override the
// rules above, so it has to stay last.
const char* const kOutputRules =
    " - matplotlib code should create this directory, if it does not exist, in the current base directory.\n"
    "             - Label every graph you generate well, mention that a graph was generated, and return the path of "
    "the saved graph in your final response.\n"
    "             - The only files you may generate are images; a table, too, must be an image.\n"
    "             - These modules are already installed and you may use them for questions that need creativity: "
    "[\"matplotlib\", \"scikit-learn\", \"numpy\", \"statsmodels\", \"pandas\", \"scipy\"].\n"
    "             - Trend and forecasting questions need careful reasoning and handling of errors such as wrongly "
    "formatted dates.\n"
    "             - Explain graphs from what the plotted data shows.\n"
    "             - IF A QUESTION IS VAGUE, LOOK AT THE DATA, DECIDE AND COME UP WITH AN ANSWER.\n"
    "             - Give your final response strictly in JSON with the keys \"answer\" (the final answer from your "
    "observations), \"sql_queries\" (a list of all the SQL queries you executed to reach it), \"python-code\" (the "
    "Python code you executed to reach it) and \"image_url\" (the path of the graphs or charts you generated), and "
    "keep to that format for all your responses.\n"
    "             - This is the template of every response:\n"
    "               answer: the final answer from your observations\n"
    "               sql_queries: a list of all the SQL queries you executed\n"
    "               python-code: the Python code you executed (leave it blank when there is none)\n"
    "               \"image_url\": the path of the generated graphs or charts (leave it blank when there is none)\n"
    "             - Do not format the answer as a string: it is standard JSON and is not enclosed in a json code "
    "fence.\n"
    "             - If you get a module-not-found error, run pip install with the module name in the "
    "execute_python_code_tool.\n"
    "             - If you find no answer or an error occurs, simply answer that an error occurred and to try again, "
    "and give no answer that is irrelevant to the question.\n"
    "             Below are the instructions you MUST follow! The below instructions can overide the ones provided "
    "above :\n"
    "             ";

// The leading line break keeps this reminder off the last line of the caller's instructions,
// whatever they end with.
const char* const kClosing =
    "\n            It is very important you follow all those instructions. I insist, It is very important you "
    "follow all those instructions";

// The text form of a value, with braces doubled: the text is a prompt template, and a caller's
// brace must reach the model as written.
py::str template_literal(py::handle value) {
  // A value "{tenant}" becomes "{{tenant}}", which the template's formatting turns back into
  // "{tenant}"; left single, it would be taken for a template variable. The two replacements touch
  // different characters, so their order does not matter. Escape a value just once: a second pass
  // would leave doubled braces in what the model reads.
  return frame::format(value).attr("replace")("{", "{{").attr("replace")("}", "}}");
}

}  // namespace

// With the engine "MySQL" the text runs "...working with this engine MySQL. You have, for this
// specific engine, ...".
py::str instructions_text(py::handle engine, py::handle media_path, py::handle instructions) {
  // Only the three values are escaped. The caller's instructions go in after the sentence that
  // gives them precedence and before the closing reminder.
  return frame::concat({py::str(kOpening), template_literal(engine), py::str(kToolsAndMethod), template_literal(media_path),
                 py::str(kOutputRules), template_literal(instructions), py::str(kClosing)});
}

}  // namespace agent
