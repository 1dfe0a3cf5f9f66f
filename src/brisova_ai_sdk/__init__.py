"""brisova_ai_sdk: a tool-calling chat agent that answers questions about one SQL database.

The modules ``querydesk``, ``codedesk``, ``agent`` and ``master`` are native extensions;
``api`` is the vendor-service client.
"""
