"""Tools of a made-up shop."""
from typing import List, Optional


class ShopTools:
    def get_order(self, order_id: str, include_items: bool = True) -> dict:
        """Look up one order.

        Args:
            order_id (str): The order's id,
                for example "#W123".
            include_items: Whether to list the items: True or False.

        Returns:
            The order.
        """
        return {}

    def find_flights(self, origin: AirportCode, cabin: CabinClass, dates: List[str], seats: list[int],
                     nonstop: Optional[bool] = None, budget: float | None = None, extra: dict[str, Any] = {},
                     tags: list, notes: Optional[List[str]] = None, union_list: list[str] | None = None) -> List[dict]:
        """Search flights between two airports.

        Args:
            origin: Where from.
            cabin: The cabin class.
            dates: Travel dates.
            seats: Seat counts.
            nonstop: Only direct flights.
            budget: Highest price.
            extra: Anything else.
            tags: Free tags.
            notes: Notes.
            union_list: A list or nothing.
            unknown_param: Not in the signature.
        """

    def no_args_section(self, user_id: str, count: int = 1, x=3, *args, **kwargs: Optional[int]):
        """Counts things.
        """

    def arrow_only(self, a: int) -> None:
        return None

    def takes_later_docstring(self) -> None:
        pass

    def later(self, b: str):
        """The later docstring.

        Args:
            b: Used by two names.
        """

    def single_quotes(self, a: int):
        '''Not recognised.'''

    def paren_default(self, key: str = str(1)):
        """A closing parenthesis in the list."""

    def empty_doc(self):
        """   """

    def with_example(self, q: str):
        """Has an example section.

        Args:
            q: The query.
            Example:
                search(q="shoes"): finds shoes
        Note: not part of the Args.
        """

    def get_order(self, order_id: int):
        """A second definition, never used."""
