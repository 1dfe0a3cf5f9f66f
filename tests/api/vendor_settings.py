"""The keys and model settings the vendor client's tests serve and expect."""

VENDOR_KEY = "vk-test-5f3a9c"
OPENAI_KEY = "sk-stub-openai-7d21"
SETTINGS = {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": OPENAI_KEY}
ALL_SETTINGS = ("BRISOVA_API_URL", "BRISOVA_API_TIMEOUT", "BRISOVA_USAGE_FILE",
                "OPENAI_API_KEY", "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE")
