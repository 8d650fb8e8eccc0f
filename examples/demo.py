"""A short tour of nerivo_ai_memory: store a few memories, then read them back.

    python examples/demo.py [DB_PATH]     (default: nerivo_demo.db in the current directory)

The database persists: run the demo twice and the second run also finds what the
first one stored.
"""
import sys

from nerivo_ai_memory import Nerivo


def step(title, action, show=repr):
    """Runs one call, prints its outcome, and returns its result (None if unavailable)."""
    try:
        result = action()
    except NotImplementedError:
        print(f"- {title}: not available yet in this build")
        return None
    print(f"- {title}: {show(result)}")
    return result


def main():
    db_path = sys.argv[1] if len(sys.argv) > 1 else "nerivo_demo.db"
    mem = Nerivo(db_path)
    print(f"Opened memory database {db_path}")

    print("\nStoring:")
    person = step("person Ann on telegram", lambda: mem.add_person("Ann", "telegram", "ann-42"))
    step("message 'I live in Paris.'",
         lambda: mem.ingest("I live in Paris.", "telegram", "ann-42", 0.8))
    step("message about a dentist appointment",
         lambda: mem.ingest("Remember my dentist appointment on Friday at 10.", "telegram",
                            "ann-42", embedding=[0.1, 0.7, 0.2, 0.4]))
    step("fact (User, works_at, Acme)",
         lambda: mem.add_fact("User", "works_at", "Acme", 0.9, "telegram"))
    step("preference drink = green tea", lambda: mem.add_preference("drink", "green tea", 0.8))
    step("evidence that Ann likes tea", lambda: mem.observe_belief("likes_tea", True, 0.7))

    print("\nReading back:")
    results = step("retrieve 'where do I live'", lambda: mem.retrieve("where do I live", 5),
                   show=lambda r: f"{len(r)} results")
    for memory_id, score, summary in results or []:
        print(f"    {score:.3f}  {summary}  [{memory_id}]")
    context = step("context for 200 tokens",
                   lambda: mem.get_context(200, "telegram", person) if person
                   else mem.get_context(200, "telegram"),
                   show=lambda c: f"{len(c)} characters")
    if context:
        print("    " + context.replace("\n", "\n    "))
    step("beliefs above 0.5", lambda: mem.get_beliefs(0.5))
    step("consolidation (scanned, promoted, swept, patterns)", mem.run_consolidation)


if __name__ == "__main__":
    main()
