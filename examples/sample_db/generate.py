"""Rows of a small web shop: customers, products, orders and order items.

The data is made by one seeded random generator, so the same seed and the same
reference day ("as of") always give the same rows. Orders cover the two years
up to that day, growing over time with a peak every November and December, so
questions about trends, seasons and categories have something to find.

    python examples/sample_db/generate.py [--seed 7] [--as-of 2025-06-30]

prints what would be loaded; load.py puts it into a database.
"""

import argparse
import bisect
import datetime
import random
from decimal import Decimal

DEFAULT_SEED = 7
CUSTOMERS = 300
ORDERS = 3000
ORDER_DAYS = 730  # two years of orders, ending on the reference day

COLUMNS = {
    "customers": ("customer_id", "first_name", "last_name", "email", "city", "country", "signup_date"),
    "products": ("product_id", "name", "category", "price"),
    "orders": ("order_id", "customer_id", "order_date", "status"),
    "order_items": ("order_item_id", "order_id", "product_id", "quantity", "unit_price"),
}

FIRST_NAMES = ("Anna", "Ben", "Clara", "David", "Elena", "Felix", "Greta", "Hugo", "Ines", "Jonas", "Karin",
               "Luca", "Maria", "Noah", "Olga", "Paul", "Rosa", "Simon", "Tina", "Viktor", "Wanda", "Yusuf",
               "Zoe", "Marek", "Lena", "Tomas", "Eva", "Jan", "Sofia", "Piotr")
LAST_NAMES = ("Novak", "Schmidt", "Rossi", "Dubois", "Jansen", "Kowalski", "Garcia", "Horvat", "Berg",
              "Svoboda", "Moreau", "Fischer", "Costa", "Nielsen", "Weber", "Lindqvist", "Bauer", "Silva",
              "Kral", "Meier")
CITIES = (("Prague", "Czechia"), ("Brno", "Czechia"), ("Bratislava", "Slovakia"), ("Vienna", "Austria"),
          ("Berlin", "Germany"), ("Munich", "Germany"), ("Hamburg", "Germany"), ("Warsaw", "Poland"),
          ("Krakow", "Poland"), ("Budapest", "Hungary"), ("Paris", "France"), ("Lyon", "France"),
          ("Madrid", "Spain"), ("Milan", "Italy"), ("Amsterdam", "Netherlands"), ("Copenhagen", "Denmark"))
# category: (product names, lowest and highest whole price in EUR)
CATALOGUE = {
    "Electronics": (("Headphones", "Bluetooth Speaker", "USB-C Charger", "Power Bank", "Smart Watch",
                     "Webcam", "Keyboard", "Wireless Mouse", "E-Reader", "Action Camera"), 15, 240),
    "Home & Kitchen": (("Coffee Grinder", "Chef Knife", "Cutting Board", "Tea Kettle", "Frying Pan",
                        "Blender", "Table Lamp", "Bed Linen Set", "Storage Boxes", "Toaster"), 9, 120),
    "Books": (("Cookbook", "Travel Guide", "Crime Novel", "Science Fiction Novel", "Biography",
               "Children's Picture Book", "Poetry Collection", "History Atlas", "Comic Album",
               "Programming Handbook"), 8, 45),
    "Sports": (("Yoga Mat", "Running Shoes", "Water Bottle", "Dumbbell Set", "Bike Helmet", "Tennis Racket",
                "Hiking Backpack", "Jump Rope", "Swim Goggles", "Resistance Bands"), 7, 160),
    "Toys": (("Building Blocks", "Puzzle 1000", "Board Game", "Plush Bear", "Model Train", "Kite",
              "Card Game", "Remote Control Car", "Doll House", "Science Kit"), 6, 90),
    "Garden": (("Garden Hose", "Pruning Shears", "Plant Pots", "Seed Collection", "Garden Gloves",
                "Watering Can", "Bird Feeder", "Solar Lights", "Compost Bin", "Hammock"), 5, 110),
}
# Share of orders by calendar month: the holiday season sells most.
SEASON = {1: 0.85, 2: 0.8, 3: 0.9, 4: 0.95, 5: 1.0, 6: 0.95, 7: 0.9, 8: 0.9, 9: 1.0, 10: 1.05, 11: 1.35, 12: 1.6}


def generate(seed=DEFAULT_SEED, as_of=None):
    """{table: list of row tuples} for the given seed and reference day (default: today)."""
    as_of = as_of or datetime.date.today()
    rng = random.Random(seed)
    first_day = as_of - datetime.timedelta(days=ORDER_DAYS - 1)

    signups = sorted(as_of - datetime.timedelta(days=rng.randint(14, 3 * 365)) for _ in range(CUSTOMERS))
    customers = []
    for customer_id, signup in enumerate(signups, 1):
        first, last = rng.choice(FIRST_NAMES), rng.choice(LAST_NAMES)
        city, country = rng.choice(CITIES)
        email = "%s.%s%d@example.com" % (first.lower(), last.lower(), customer_id)
        customers.append((customer_id, first, last, email, city, country, signup))

    products = []
    for category, (names, low, high) in CATALOGUE.items():
        for name in names:
            price = Decimal("%d.%s" % (rng.randint(low, high), rng.choice(("99", "49", "00"))))
            products.append((len(products) + 1, name, category, price))

    days = [first_day + datetime.timedelta(days=n) for n in range(ORDER_DAYS)]
    weights = [(1 + 1.2 * n / ORDER_DAYS) * SEASON[day.month] for n, day in enumerate(days)]
    orders, items = [], []
    for order_id, day in enumerate(sorted(rng.choices(days, weights=weights, k=ORDERS)), 1):
        signed_up = bisect.bisect_right(signups, day)  # customers who already had an account
        customer_id = rng.randrange(signed_up) + 1
        orders.append((order_id, customer_id, day, order_status(rng, (as_of - day).days)))
        count = rng.choices((1, 2, 3, 4), weights=(45, 30, 15, 10))[0]
        for product in rng.sample(products, count):
            quantity = rng.choices((1, 2, 3, 4, 5), weights=(60, 20, 10, 6, 4))[0]
            items.append((len(items) + 1, order_id, product[0], quantity, product[3]))
    return {"customers": customers, "products": products, "orders": orders, "order_items": items}


def order_status(rng, age_days):
    if age_days < 3:
        return "pending"
    if age_days < 8:
        return rng.choice(("shipped", "delivered"))
    draw = rng.random()
    return "cancelled" if draw < 0.05 else "returned" if draw < 0.08 else "delivered"


def summary(tables):
    """One line: row counts, order date range and the total of all order items."""
    dates = [row[2] for row in tables["orders"]]
    total = sum(row[3] * row[4] for row in tables["order_items"])
    counts = ", ".join("%d %s" % (len(rows), name) for name, rows in tables.items())
    return "%s; orders from %s to %s; items total %s EUR" % (counts, min(dates), max(dates), total)


def main():
    parser = argparse.ArgumentParser(description="Show the sample shop data that load.py would load.")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--as-of", type=datetime.date.fromisoformat, help="reference day (default: today)")
    args = parser.parse_args()
    print(summary(generate(args.seed, args.as_of)))


if __name__ == "__main__":
    main()
