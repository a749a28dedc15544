class UserTools:
    def no_docstring_here(self, a):
        return a

    def empty_doc(self, z: int):
        """From the user tools, never consulted."""

    def user_only(self, phone: str, on: bool):
        """Toggle something on the user's phone.

        Args:
            phone: The phone.
            on: On or off.

        Raises:
            ValueError: never.
        """
